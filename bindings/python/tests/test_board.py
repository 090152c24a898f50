# SPDX-License-Identifier: MIT
"""The package against tolvar-boardsim: every operation, the errors of a board that answers
with an error, stays silent or is unplugged, and the rules of opening and closing. The tests
that take the board (or `via`) run both ways, directly and through tolvard, with the same
results."""
import errno
import threading

import pytest

import tolvar

WAIT = 30  # seconds: the bound of every wait on another thread


def status(sim, unit=1):
    return sim.send("status", str(unit))


@pytest.mark.parametrize("value,shown", [(0x00, "0x00"), (0xA5, "0xA5"), (0xFF, "0xFF")])
def test_outputs_round_trip(sim, board, value, shown):
    board.dout = value
    assert board.dout == value
    assert "outputs %s" % shown in status(sim)
    board.set_dout_default(value)
    assert "default %s" % shown in status(sim)


@pytest.mark.parametrize("value,error", [(-1, tolvar.InvalidArgument),
                                         (256, tolvar.InvalidArgument),
                                         ("0xA5", TypeError), (1.0, TypeError),
                                         (True, TypeError), (False, TypeError)])
def test_output_bytes_out_of_range_are_refused_before_sending(sim, board, value, error):
    board.dout = 0x5A
    with pytest.raises(error) as raised:
        board.dout = value
    with pytest.raises(error):
        board.set_dout_default(value)
    if error is tolvar.InvalidArgument:
        assert raised.value.result == 32
    assert "outputs 0x5A default 0x00" in status(sim)


@pytest.mark.parametrize("inputs", [0x0000, 0xFFFF, 0x8001, 0xBEEF])
def test_inputs_as_a_number_and_one_by_one(sim, board, inputs):
    sim.send("inputs", "1", hex(inputs))
    assert board.din == inputs
    assert [board.input(i) for i in range(16)] == [bool(inputs >> i & 1) for i in range(16)]


@pytest.mark.parametrize("index,error", [(-1, tolvar.InvalidArgument),
                                         (16, tolvar.InvalidArgument),
                                         (True, TypeError), ("3", TypeError), (3.0, TypeError)])
def test_an_input_that_does_not_exist_is_refused(board, index, error):
    with pytest.raises(error):
        board.input(index)


def test_counter_actions(sim, board):
    counter = board.counters[1]
    counter.reset()
    counter.start()
    sim.send("pulse", "1", "1", "3")
    assert counter.value == 3
    counter.set_edge("both")
    sim.send("pulse", "1", "1")
    assert counter.value == 5
    counter.stop()
    counter.set_debounce(True)
    assert "counter1 5 stopped both debounce-on" in status(sim)
    counter.restart()
    assert "counter1 0 running both" in status(sim)
    board.counters[0].set_edge(tolvar.Edge.FALLING)
    board.counters[0].set_debounce(False)
    assert "counter0 0 stopped falling debounce-off" in status(sim)
    board.counters[0].set_edge(tolvar.Edge.RISING)
    assert "counter0 0 stopped rising" in status(sim)


@pytest.mark.parametrize("setting", [
    lambda counter: counter.set_edge(3),  # the action's number is not the way to name an edge
    lambda counter: counter.set_edge(None),
    lambda counter: counter.set_edge(b"both"),
    lambda counter: counter.set_debounce(1),
    lambda counter: counter.set_debounce(None),
])
def test_counter_settings_of_the_wrong_type_raise_type_error(sim, board, setting):
    with pytest.raises(TypeError) as raised:
        setting(board.counters[0])
    assert not isinstance(raised.value, tolvar.TolvarError)
    assert "counter0 0 stopped rising debounce-off" in status(sim)


def test_counter_settings_outside_the_choices_are_refused(sim, board):
    counter = board.counters[0]
    with pytest.raises(tolvar.InvalidArgument):
        counter.set_edge("up")
    with pytest.raises(TypeError):
        counter.set_debounce("off")  # a non-empty text would otherwise switch it on
    with pytest.raises(IndexError):
        board.counters[2]
    assert "counter0 0 stopped rising debounce-off" in status(sim)


@pytest.mark.parametrize("count,pulses,expected", [
    (0x7FFFFFFF, 0, 0x7FFFFFFF),
    (0x7FFFFFFF, 1, -0x80000000),  # the board's count wraps; it is a signed 32-bit number
])
def test_counts_at_the_limits(sim, board, count, pulses, expected):
    counter = board.counters[0]
    counter.start()
    sim.send("count", "1", "0", str(count))
    if pulses:
        sim.send("pulse", "1", "0", str(pulses))
    assert counter.value == expected


def test_firmware(sim, board):
    assert board.firmware_version == ("1.1.0", "2026-12-18")
    assert board.firmware_version.detail == "2026-12-18"
    assert "upgrade no" in status(sim)
    board.request_firmware_upgrade()
    assert "upgrade requested" in status(sim)
    assert board.dout == 0  # the board stays open and answering


OPERATIONS = {
    "dout": lambda board: board.dout,
    "set dout": lambda board: setattr(board, "dout", 1),
    "set dout default": lambda board: board.set_dout_default(1),
    "din": lambda board: board.din,
    "input": lambda board: board.input(0),
    "counter value": lambda board: board.counters[1].value,
    "counter reset": lambda board: board.counters[0].reset(),
    "counter start": lambda board: board.counters[0].start(),
    "counter stop": lambda board: board.counters[0].stop(),
    "counter restart": lambda board: board.counters[0].restart(),
    "counter edge": lambda board: board.counters[0].set_edge("both"),
    "counter debounce": lambda board: board.counters[0].set_debounce(True),
    "firmware version": lambda board: board.firmware_version,
    "firmware upgrade": lambda board: board.request_firmware_upgrade(),
}


@pytest.mark.parametrize("control,error,result", [
    (("answer", "1", "error"), tolvar.BadReply, 1),
    (("answer", "1", "silent"), tolvar.CommError, -1),
    (("unplug", "1"), tolvar.CommError, -1),
])
def test_every_operation_reports_a_failing_board(sim, board, control, error, result):
    sim.send(*control)
    for name, operation in OPERATIONS.items():
        with pytest.raises(error) as raised:
            operation(board)
        assert type(raised.value) is error, name  # not a failure of the way to the board
        assert raised.value.result == result, name
        assert str(raised.value).startswith("unit 1, "), name


def test_a_unit_open_twice_is_refused_as_in_use(sim):
    with tolvar.open(1) as first:
        with pytest.raises(tolvar.PortInUse) as raised:
            tolvar.open(1)
        assert raised.value.last_error == errno.EACCES
        assert "in use" in str(raised.value)
        first.dout = 7  # the first board is untouched by the refused open
        assert first.dout == 7
        with tolvar.open(2) as other:
            assert other.dout == 0


def test_a_unit_without_a_board_is_not_found(sim, via):
    sim.send("unplug", "2")
    with pytest.raises(tolvar.BoardNotFound) as raised:
        tolvar.open(2, via=via)
    assert raised.value.last_error == errno.ENOENT
    assert str(raised.value) == "unit 2: no board was found"
    assert isinstance(raised.value, tolvar.OpenError)
    sim.send("plug", "2")
    with tolvar.open(2, via=via) as board:
        assert board.firmware_version.version == "1.1.0"


def test_a_port_held_by_another_is_in_use(sim, via):
    """This process's own port is another program's to the service."""
    with tolvar.open(2, via="direct") as holder:
        with pytest.raises(tolvar.PortInUse) as raised:
            tolvar.open(2, via=via)
        assert raised.value.last_error == errno.EACCES
        assert str(raised.value) == ("unit 2: the board's port is in use by another program "
                                     "(or is already open in this one)")
        assert holder.dout == 0  # untouched by the refused open


@pytest.mark.parametrize("unit,error", [(0, tolvar.InvalidArgument), (3, tolvar.InvalidArgument),
                                        (-1, tolvar.InvalidArgument), ("1", TypeError),
                                        (True, TypeError), (1.0, TypeError)])
def test_units_other_than_1_and_2_are_refused(unit, error):
    with pytest.raises(error):
        tolvar.open(unit)


def test_a_closed_board_refuses_every_operation(sim, via):
    with tolvar.open(1, via=via) as board:
        assert not board.closed
    assert board.closed
    board.close()  # closing again is harmless
    for name, operation in OPERATIONS.items():
        with pytest.raises(tolvar.InvalidHandle) as raised:
            operation(board)
        assert raised.value.result == 16, name
        assert "closed" in str(raised.value), name
    with tolvar.open(1, via=via) as again:  # and its port was given back
        assert again.dout == 0


def test_a_board_dropped_unclosed_gives_its_port_back(sim):
    tolvar.open(1).dout = 3
    import gc
    gc.collect()
    with tolvar.open(1) as again:
        assert again.dout == 3


def test_a_call_that_finds_the_library_busy_raises_busy(sim):
    sim.send("answer", "1", "silent")  # a call to unit 1 holds the library for its whole wait
    with tolvar.open(1) as slow, tolvar.open(2) as other:
        busy = None
        for _ in range(5):  # the slow call may lose the lock to the first calls of unit 2
            done = threading.Event()

            def hold():
                try:
                    slow.din
                except tolvar.TolvarError:
                    pass
                finally:
                    done.set()

            holder = threading.Thread(target=hold)
            holder.start()
            while busy is None and not done.wait(0.005):
                try:
                    other.dout
                except tolvar.Busy as raised:
                    busy = raised
            holder.join(WAIT)
            if busy is not None:
                break
        assert busy is not None, "unit 2 never found the library busy"
        assert busy.result == 4
        assert other.dout == 0  # and works once the lock is free


def test_closing_during_a_call_closes_when_the_call_returns(sim, via):
    """The library gives up a close it cannot get its lock for, which would keep the port; a
    connection to the service closed under a call would fail it."""
    sim.send("answer", "1", "silent")
    board = tolvar.open(1, via=via)
    outcome = []

    def call():
        try:
            board.din
        except tolvar.TolvarError as error:
            outcome.append(error)

    caller = threading.Thread(target=call)
    caller.start()
    waited = threading.Event()
    for _ in range(WAIT * 1000):  # until the call is in the library
        if board._users == 1 or not caller.is_alive():
            break
        waited.wait(0.001)
    board.close()
    assert board.closed
    with pytest.raises(tolvar.InvalidHandle):
        board.dout
    caller.join(WAIT)
    assert not caller.is_alive()
    assert [type(error) for error in outcome] == [tolvar.CommError]
    sim.send("answer", "1", "normal")
    with tolvar.open(1, via=via) as again:
        assert again.dout == 0
