# SPDX-License-Identifier: MIT
"""Home Assistant's MQTT discovery from tolvard, on a real mosquitto: every config message
checked against the part of the discovery schema the configs rely on, used as Home Assistant
uses it (its templates rendered with Jinja, its command topics sent to), and removed from the
broker once discovery is switched off."""
import json
import os
import re
import signal
import sys
import unittest

import jinja2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_mqtt_bridge import MACHINE, ROOT, BridgeTest, observer, wait_until  # noqa: E402

DISCOVERY = "homeassistant"
UNITS = (1, 2)
NAME = r"[a-zA-Z0-9_-]+"  # a node id and an object id
CONFIG_TOPIC = re.compile(r"^%s/(binary_sensor|switch|sensor)/(%s)/(%s)/config$" %
                          (DISCOVERY, NAME, NAME))

# The discovery schema as far as these configs use it: for each key, its type and, where the
# schema lists them, the values it takes. A config may hold only the keys of its component, and
# must hold those marked required.
COMMON = {
    "name": (str, None), "unique_id": (str, None), "state_topic": (str, None),
    "availability": (list, None), "availability_mode": (str, {"all", "any", "latest"}),
    "availability_topic": (str, None), "device": (dict, None), "origin": (dict, None),
    "entity_category": (str, {"config", "diagnostic"}), "value_template": (str, None),
    "qos": (int, {0, 1, 2}), "device_class": (str, None),
}
COMPONENTS = {
    "binary_sensor": dict(COMMON, payload_on=(str, None), payload_off=(str, None)),
    "switch": dict(COMMON, command_topic=(str, None), payload_on=(str, None),
                   payload_off=(str, None), state_on=(str, None), state_off=(str, None),
                   retain=(bool, None), optimistic=(bool, None)),
    "sensor": dict(COMMON, state_class=(str, {"measurement", "total", "total_increasing"}),
                   unit_of_measurement=(str, None)),
}
REQUIRED = {"binary_sensor": {"name", "unique_id", "state_topic", "device", "availability"},
            "switch": {"name", "unique_id", "state_topic", "command_topic", "device",
                       "availability"},
            "sensor": {"name", "unique_id", "state_topic", "device", "availability"}}
DEVICE = {"identifiers": (list, None), "name": (str, None), "model": (str, None),
          "manufacturer": (str, None), "sw_version": (str, None)}
AVAILABILITY = {"topic": (str, None), "payload_available": (str, None),
                "payload_not_available": (str, None), "value_template": (str, None)}
ORIGIN = {"name": (str, None), "sw_version": (str, None), "support_url": (str, None)}
# What each unit has: 16 inputs, 8 outputs, 2 counters, the firmware and the unit's state.
PER_UNIT = {"binary_sensor": 16, "switch": 8, "sensor": 4}


def render(template, payload):
    """A value template as Home Assistant renders it: value and value_json from the payload."""
    try:
        value_json = json.loads(payload)
    except ValueError:
        value_json = None
    return jinja2.Template(template).render(value=payload, value_json=value_json).strip()


class DiscoveryTest(BridgeTest):
    def mqtt_keys(self):
        return dict(super().mqtt_keys(), discovery=True)

    def setUp(self):
        super().setUp()
        self.configs = observer(self.broker.port, root=DISCOVERY)
        self.addCleanup(self.configs.close)

    def check_keys(self, where, value, schema, required=()):
        """Every key of value known to schema, of its type and value; the required ones there."""
        self.assertIsInstance(value, dict, where)
        for key in required:
            self.assertIn(key, value, where)
        for key, item in value.items():
            self.assertIn(key, schema, "%s: %s is not in the schema" % (where, key))
            kind, values = schema[key]
            self.assertIsInstance(item, kind, "%s: %s" % (where, key))
            if kind is int:
                self.assertNotIsInstance(item, bool, "%s: %s" % (where, key))
            if values is not None:
                self.assertIn(item, values, "%s: %s" % (where, key))

    def published(self, observer, count):
        """Once observer saw count topics, what the broker retains below its root."""
        self.assertTrue(wait_until(lambda: len({m[0] for m in observer.since(0)}) >= count),
                        sorted({m[0] for m in observer.since(0)}))
        return self.retained_now(observer.prefix)

    def test_each_config_fits_the_schema_and_works_as_home_assistant_uses_it(self):
        self.started()
        configs = self.published(self.configs, len(UNITS) * sum(PER_UNIT.values()))
        self.assertEqual(len(configs), len(UNITS) * sum(PER_UNIT.values()), sorted(configs))
        # status, and each unit's status, firmware, dout_default, din, dout, two counters, bits.
        state = self.published(self.observer, 1 + len(UNITS) * (7 + 16 + 8))
        found = {(unit, component): 0 for unit in UNITS for component in PER_UNIT}
        unique_ids = set()
        for topic, text in sorted(configs.items()):
            match = CONFIG_TOPIC.match(topic)
            self.assertTrue(match, topic)
            component, node, object_id = match.groups()
            config = json.loads(text)
            self.check_keys(topic, config, COMPONENTS[component], REQUIRED[component])
            self.assertEqual(node, "tolvar_" + MACHINE)
            self.assertEqual(config["unique_id"], "%s_%s" % (node, object_id))
            self.assertNotIn(config["unique_id"], unique_ids)
            unique_ids.add(config["unique_id"])

            device = config["device"]
            self.check_keys(topic + " device", device, DEVICE, DEVICE)
            unit = int(re.match(r"unit(\d)_", object_id).group(1))
            found[(unit, component)] += 1
            self.assertEqual(device["identifiers"], ["tolvar_%s_unit%d" % (MACHINE, unit)])
            self.assertEqual(device["name"], "%s unit %d" % (MACHINE, unit))
            self.assertEqual(device["sw_version"], "1.1.0")
            self.check_keys(topic + " origin", config["origin"], ORIGIN, {"name"})

            # Each topic the entity reads is one the service publishes, retained.
            self.assertTrue(config["state_topic"].startswith(ROOT + "/unit%d/" % unit), topic)
            self.assertIn(config["state_topic"], state, topic)
            self.assertGreaterEqual(len(config["availability"]), 1)
            for entry in config["availability"]:
                self.check_keys(topic + " availability", entry, AVAILABILITY, {"topic"})
                self.assertIn(entry["topic"], state, topic)
                word = state[entry["topic"]]
                if "value_template" in entry:
                    word = render(entry["value_template"], word)
                self.assertEqual(word, entry.get("payload_available", "online"), topic)
            reading = state[config["state_topic"]]
            if "value_template" in config:
                reading = render(config["value_template"], reading)
            if component == "sensor":
                expected = {"firmware": "1.1.0", "state": "present"}.get(object_id.split("_")[1],
                                                                          "0")
                self.assertEqual(reading, expected, topic)
                self.assertEqual(config.get("state_class") == "total_increasing",
                                 "_counter_" in object_id, topic)
                self.assertEqual(config.get("entity_category") == "diagnostic",
                                 "_counter_" not in object_id, topic)
            else:
                self.assertEqual(reading, config["payload_off"], topic)
        self.assertEqual(found, {(unit, component): count for unit in UNITS
                                 for component, count in PER_UNIT.items()})

        # An input lights its binary sensor; a switch's command sets its output.
        by_id = {json.loads(text)["unique_id"]: json.loads(text) for text in configs.values()}
        sensor = by_id["tolvar_%s_unit2_din_11" % MACHINE]
        mark = self.observer.mark()
        self.simulator.send("inputs", "2", "0x0800")
        leaf = sensor["state_topic"][len(ROOT) + 1:]
        self.assertEqual(self.observer.wait(leaf, since=mark), sensor["payload_on"])
        switch = by_id["tolvar_%s_unit1_dout_6" % MACHINE]
        mark = self.observer.mark()
        self.observer.client.publish(switch["command_topic"], switch["payload_on"],
                                     qos=switch["qos"]).wait_for_publish()
        self.assertEqual(self.observer.wait(switch["state_topic"][len(ROOT) + 1:], since=mark),
                         switch["payload_on"])
        self.assertIn("outputs 0x40", self.simulator.send("status", "1"))

        # A board that is away makes its unit's entities unavailable, all but its state.
        mark = self.observer.mark()
        self.simulator.send("unplug", "2")
        status = self.observer.wait("unit2/status", lambda p: p["state"] == "not-found", mark)
        board = next(a for a in sensor["availability"] if "value_template" in a)
        self.assertEqual(render(board["value_template"], json.dumps(status)),
                         board["payload_not_available"])
        self.assertEqual(
            render(by_id["tolvar_%s_unit2_state" % MACHINE]["value_template"],
                   json.dumps(status)), "not-found")
        self.assertEqual([a["topic"] for a in by_id["tolvar_%s_unit2_state" % MACHINE]
                          ["availability"]], [ROOT + "/status"])

    def test_switched_off_on_reload_the_configs_are_cleared_and_stay_so(self):
        service = self.started()
        count = len(UNITS) * sum(PER_UNIT.values())
        published = set(self.published(self.configs, count))
        mark = self.configs.mark()
        service.write_config(self.config(mqtt={"discovery": False}))
        service.signal(signal.SIGHUP)
        # An empty retained message on each: Home Assistant removes the entity.
        self.assertTrue(wait_until(lambda: {t for t, p, _ in self.configs.since(mark) if p == ""}
                                   == published), sorted(self.configs.since(mark))[:5])
        self.observer.wait("status", lambda p: p == "online", mark)
        self.assertEqual(self.retained_now(), {})
        # Switched on again, they come back.
        service.write_config(self.config())
        service.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: set(self.retained_now()) == published))

    def test_configs_of_the_machine_it_does_not_publish_are_cleared_and_others_left(self):
        # Left by an earlier configuration that served a third unit, and another machine's.
        stale = "%s/switch/tolvar_%s/unit3_dout_0/config" % (DISCOVERY, MACHINE)
        theirs = "%s/switch/tolvar_other/unit1_dout_0/config" % DISCOVERY
        for topic in (stale, theirs):
            self.configs.client.publish(topic, '{"name": "old"}', qos=1,
                                        retain=True).wait_for_publish()
        self.start(service={"units": [1]})
        self.observer.wait("unit1/status", lambda p: p["state"] == "present")
        self.assertTrue(wait_until(lambda: stale not in self.retained_now()))
        now = self.retained_now()
        self.assertEqual(now[theirs], '{"name": "old"}')
        self.assertEqual(len([t for t in now if "/tolvar_%s/" % MACHINE in t]),
                         sum(PER_UNIT.values()))
        self.assertFalse(any("unit2_" in topic for topic in now))

    def retained_now(self, root=DISCOVERY):
        """What the broker retains below root now: a new subscriber is sent it all before a
        message published after it subscribed."""
        late = observer(self.broker.port, root=root)
        try:
            late.publish("probe", "end")
            late.wait("probe")
            return {topic: payload for topic, payload, retain in late.since(0) if retain}
        finally:
            late.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
