# SPDX-License-Identifier: MIT
"""A paho client of a test's broker that keeps every message below a prefix, and waits for
the one a test looks for."""
import json
import os
import threading
import time

import paho.mqtt.client as mqtt

from boardsim import TIMEOUT


class Observer:
    """A client of the broker at port that keeps every message below prefix, with the login
    (user, password) and the tls files given."""

    count = 0  # client ids must differ, or the broker drops the older client

    def __init__(self, port, prefix, login=None, tls=None):
        self.prefix = prefix
        self.messages = []
        self.changed = threading.Condition()
        Observer.count += 1
        self.client = mqtt.Client(client_id="observer-%d-%d" % (os.getpid(), Observer.count),
                                  clean_session=True)
        if login:
            self.client.username_pw_set(*login)
        if tls:
            self.client.tls_set(ca_certs=tls["ca"], certfile=tls["client"],
                                keyfile=tls["client-key"])
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.subscribe(prefix + "/#", qos=1)
        self.client.loop_start()

    def _on_message(self, client, userdata, message):
        with self.changed:
            self.messages.append((message.topic, message.payload.decode(), message.retain))
            self.changed.notify_all()

    def mark(self):
        with self.changed:
            return len(self.messages)

    def since(self, mark, leaf=None):
        """(topic, payload text, retained) of every message after mark, on leaf if given."""
        with self.changed:
            return [m for m in self.messages[mark:]
                    if leaf is None or m[0] == self.prefix + "/" + leaf]

    def wait_message(self, leaf, predicate=lambda payload: True, since=0, timeout=TIMEOUT):
        """The first message (topic, payload, retained) on leaf after since whose payload
        (JSON decoded where it is JSON) satisfies predicate; AssertionError after timeout."""
        topic = self.prefix + "/" + leaf
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for message in self.messages[since:]:
                    if message[0] == topic and predicate(decoded(message[1])):
                        return message
                since = len(self.messages)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("nothing on %s within %d s; got %s" %
                                         (topic, timeout, self.messages[-20:]))
                self.changed.wait(left)

    def wait(self, leaf, predicate=lambda payload: True, since=0, timeout=TIMEOUT):
        """The payload of wait_message(), decoded."""
        return decoded(self.wait_message(leaf, predicate, since, timeout)[1])

    def publish(self, leaf, payload, retain=False):
        self.client.publish(self.prefix + "/" + leaf, payload, qos=1,
                            retain=retain).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def decoded(text):
    """A payload as JSON where it is JSON, else its text."""
    try:
        return json.loads(text)
    except ValueError:
        return text
