"""A call that works on Buffer records against whatever gives their memory
back: release_buffer, dispose, the model's end and its accelerator's end.
A repositioning or a request holds its records from its check until its
native call returns; giving them back waits for it, and refuses the records
from then on."""
import gc
import sys
import threading
import time
from collections import Counter

import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from test_buffers import Launch
from test_inference import SHAPE, expected_float, image

# Sequence lengths that make a buffer BATCH images long, so that a
# conversion takes a while.
BATCH = 1024
SEQLENS = [[BATCH, 1, 1]]


def outcome_of(call):
    """What a call came to, by name."""
    try:
        call()
        return "ran"
    except zk.ZkRuntimeError as e:
        return str(e).split(" occurred")[0]
    except ValueError as e:
        if "no longer held" in str(e):
            return "let go"
        # A record of an earlier launch whose address a smaller buffer of
        # the current launch has taken.
        if "exceeds its memory" in str(e):
            return "outgrown"
        return repr(e)
    except Exception as e:  # anything else fails the test below
        return repr(e)


class Subject(Launch):
    """A launched model, a handle of it and one input and one output buffer,
    held only here: dropping `model` or `acc` ends it."""

    def __init__(self, model_path):
        super().__init__(model_path)
        self.handle = self.model.get_model_variant_handle(0)
        self.ins, self.outs = self.model.acquire_input_buffer([]), self.model.acquire_output_buffer([])

    def end(self):
        self.handle = None
        if self.model is not None:
            super().end()
            return
        # The test ended the model itself.
        self.acc = None
        gc.collect()


@pytest.fixture
def subject(card, model_path):
    s = Subject(model_path)
    yield s
    s.end()


# Calls that hold records in use, each stopped in the middle of its native
# call at a log line of its own: its name, whether it goes through the
# handle, the records it holds, the line, and the call (on the subject, an
# input array and an output array), which ends refused by the native call.
USES = [
    ("reposition_inputs", False, "ins", "Size of inputs and input_bufss is mismatched",
     lambda s, x, y: s.model.reposition_inputs([x, x], s.ins)),
    ("handle_reposition_inputs", True, "ins", "Size of inputs and input_bufss is mismatched",
     lambda s, x, y: s.handle.reposition_inputs([x, x], s.ins)),
    ("handle_reposition_outputs", True, "outs", "Size of outputs and output_bufss is mismatched",
     lambda s, x, y: s.handle.reposition_outputs(s.outs, [y, y])),
    # The output record is one byte short: within its memory, so only the
    # native call refuses it, under the model's use lock.
    ("infer_buffer", False, "outs", "holds 511 bytes; the request needs 512",
     lambda s, x, y: s.model.infer_buffer(s.ins, s.outs, [], 0)),
]


# Everything that gives the records' memory back.
def release(s):
    s.model.release_buffer(s.ins + s.outs)


def handle_release(s):
    s.handle.release_buffer(s.ins + s.outs)


def dispose(s):
    s.model.dispose()


def model_end(s):
    s.model = None


def accelerator_end(s):
    s.acc = None


ENDS = [release, handle_release, dispose, model_end, accelerator_end]
# A call through the model keeps it alive: only a handle's call can meet
# the model's end.
CASES = [(use, end) for use in USES for end in ENDS if use[1] or end is not model_end]


def started(target):
    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread


def seen_waiting(thread, buffer):
    """The registry's (uses, going) of `buffer`'s memory once `thread`, which
    gives it back, is seen waiting: it marked the memory going and has not
    ended. None if the thread ends first: it did not wait."""
    while thread.is_alive():
        state = _testing.buffer_state(buffer)
        if state is not None and state[1] and thread.is_alive():
            return state
        time.sleep(0.001)
    return None


def new_uses(s, end):
    """Calls that would start a new use of the records; once the model has
    ended its handle refuses every call before it looks at them."""
    y = np.zeros(SHAPE, dtype=np.float32)
    calls = [lambda: _testing.HeldBuffers(s.ins + s.outs),
             lambda: s.ins[0].set_buffer(np.zeros(s.ins[0].size, dtype=np.int8))]
    if end is not model_end:
        calls += [lambda: s.handle.reposition_outputs(s.outs, [y]),
                  lambda: s.model.reposition_inputs([image(np.float32, SHAPE)], s.ins)]
    return calls


@pytest.mark.parametrize("use,end", CASES, ids=[f"{u[0]}-{e.__name__}" for u, e in CASES])
def test_giving_memory_back_waits_for_the_call_that_uses_it(subject, use, end):
    name, _, held, line, call = use
    s = subject
    buffer = getattr(s, held)[0]
    x, y = image(np.float32, SHAPE), np.zeros(SHAPE, dtype=np.float32)
    if name == "infer_buffer":
        s.outs[0].size -= 1
    outcome, ended = [], []
    with _testing.LogGate(line) as gate:
        user = started(lambda: outcome.append(outcome_of(lambda: call(s, x, y))))
        while not gate.reached() and user.is_alive():
            time.sleep(0.001)
        assert gate.reached(), outcome
        # The call is in its native part, its records held.
        assert _testing.buffer_state(buffer) == (1, False)
        ender = started(lambda: ended.append(outcome_of(lambda: end(s))))
        assert seen_waiting(ender, buffer) == (1, True), ended
        # Meanwhile no new use starts on the memory going back.
        for refused in new_uses(s, end):
            with pytest.raises(ValueError, match="no longer held"):
                refused()
        gate.open()
        user.join()
        ender.join()
    # The call ran to its own refusal; the memory went back after it.
    assert outcome == ["Model_ShapeMismatched"] and ended == ["ran"]
    assert _testing.buffer_state(s.ins[0]) is None and _testing.buffer_state(s.outs[0]) is None
    for refused in new_uses(s, end):
        with pytest.raises(ValueError, match="no longer held"):
            refused()


@pytest.mark.parametrize("end", ENDS)
def test_memory_goes_back_once_every_use_of_it_has_ended(subject, end):
    """Uses held from the test: the memory goes back after the last use of
    it, and no use of other memory holds it off."""
    s = subject
    other = _testing.HostMemory(64)
    unrelated = _testing.HeldBuffers([other.buffer()])
    first, second = _testing.HeldBuffers(s.ins), _testing.HeldBuffers(s.ins + s.outs + s.ins)
    assert _testing.buffer_state(s.ins[0]) == (3, False)
    ender = started(lambda: end(s))
    assert seen_waiting(ender, s.ins[0]) == (3, True)
    with pytest.raises(ValueError, match="^Buffer's memory is no longer held: it has been released$"):
        _testing.HeldBuffers(s.outs)
    first.end()
    assert _testing.buffer_state(s.ins[0]) == (2, True)
    second.end()
    ender.join()
    assert _testing.buffer_state(s.ins[0]) is None and _testing.buffer_state(s.outs[0]) is None
    assert _testing.buffer_state(other.buffer()) == (1, False)
    unrelated.end()


# A handle's conversions, each given many arrays so that it checks them for
# a while without the interpreter lock before its native call, which then
# refuses them (there is no buffer for any).
MANY = 4096
HANDLE_CONVERSIONS = [
    ("reposition_inputs", lambda h, x, y: h.reposition_inputs([x] * MANY, [])),
    ("reposition_outputs", lambda h, x, y: h.reposition_outputs([], [y] * MANY)),
]


@pytest.mark.parametrize("call", [c[1] for c in HANDLE_CONVERSIONS], ids=[c[0] for c in HANDLE_CONVERSIONS])
def test_a_handles_conversion_outlives_its_model(tmp_path, call):
    """The last reference to the model goes while a conversion through its
    handle runs without the interpreter lock, before it holds anything of
    the model: the conversion reads nothing of the model that went
    (AddressSanitizer would see it) and ends refused by the native call,
    whether the model had gone when it got there or not. The model needs
    no card."""
    path = str(tmp_path / "model.kpx")
    _testing.write_model(path, "tarsa-rb")
    model = zk.Model(path)
    handle = model.get_model_variant_handle(0)
    x, y = image(np.float32, SHAPE), np.zeros(SHAPE, dtype=np.float32)
    entering, outcome = threading.Event(), []

    def convert():
        entering.set()
        outcome.append(outcome_of(lambda: call(handle, x, y)))

    # The conversion lets go of the interpreter lock in its native part
    # alone, not when a time slice ends: this thread runs again only then,
    # with the conversion's arguments taken and its model found alive.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100)
    try:
        user = started(convert)
        entering.wait()
        del model
        gc.collect()
    finally:
        sys.setswitchinterval(interval)
    user.join()
    assert outcome in (["Model_NotAlive"], ["Model_ShapeMismatched"])


def test_a_refused_call_holds_nothing(subject):
    """A call refused for one record leaves none of the others in use, so
    they go back at once."""
    s = subject
    s.outs[0].size += 1
    with pytest.raises(ValueError, match="exceeds its memory"):
        s.model.infer_buffer(s.ins, s.outs, [], 0)
    assert _testing.buffer_state(s.ins[0]) == (0, False)
    s.outs[0].size -= 1
    s.model.release_buffer(s.outs)
    with pytest.raises(ValueError, match="no longer held"):
        s.model.infer_buffer(s.ins, s.outs, [], 0)
    assert _testing.buffer_state(s.ins[0]) == (0, False)
    s.model.release_buffer(s.ins)
    assert _testing.buffer_state(s.ins[0]) is None


def test_uses_racing_release_dispose_and_the_accelerators_end(card, model_path):
    """Threads repositioning (through the model and a variant handle) and
    making requests on the current launch's records, while another gives
    records back at any moment, and the main thread gives them back,
    disposes, ends the accelerator now and then and launches again. Every
    call runs on memory its records still hold or is refused; none reaches
    memory the pool has freed (AddressSanitizer would see it) or another's
    (the card would fail the request)."""
    launch = Launch(model_path)
    model = launch.model
    handle = model.get_model_variant_handle(0)

    def acquired():
        return {"in": model.acquire_input_buffer([]), "out": model.acquire_output_buffer([]),
                "big in": model.acquire_input_buffer(SEQLENS), "big out": model.acquire_output_buffer(SEQLENS)}

    # The current launch's records, and how many calls took them. The
    # records go back only once calls have taken them, so that some are
    # still running.
    cond = threading.Condition()
    state = {"records": acquired(), "taken": 0}
    done = threading.Event()
    outcomes = {"reposition": Counter(), "infer": Counter(), "release": Counter()}

    def records():
        with cond:
            state["taken"] += 1
            cond.notify_all()
            return state["records"]

    def taken(count):
        """The current records once `count` calls have taken them (or the
        race is over)."""
        with cond:
            cond.wait_for(lambda: state["taken"] >= count or done.is_set())
            return state["records"]

    def count(kind, outcome):
        with cond:
            outcomes[kind][outcome] += 1

    x = image(np.float32, (BATCH,) + SHAPE)
    x8 = image(np.uint8, (BATCH,) + SHAPE)

    def repositioning(owner):
        y = np.zeros((BATCH,) + SHAPE, dtype=np.float32)
        calls = [lambda r: owner.reposition_inputs([x], r["big in"], SEQLENS),
                 lambda r: owner.reposition_inputs([x8], r["big in"], SEQLENS),
                 lambda r: owner.reposition_outputs(r["big out"], [y], SEQLENS)]
        while not done.is_set():
            for call in calls:
                r = records()
                count("reposition", outcome_of(lambda: call(r)))

    def requests():
        while not done.is_set():
            r = records()
            count("infer", outcome_of(lambda: model.infer_buffer(r["in"], r["out"], [], 0)))

    def releasing():
        # Once per launch, through the model or the handle, in the middle of
        # the calls on its records.
        last, turn = None, 0
        while not done.is_set():
            r = taken(3)
            if r is last:
                with cond:
                    cond.wait_for(lambda: state["records"] is not last or done.is_set())
                continue
            owner = (model, handle)[turn % 2]
            count("release", outcome_of(lambda: owner.release_buffer(r["big in"] + r["in"])))
            last, turn = r, turn + 1

    threads = [threading.Thread(target=repositioning, args=(owner,)) for owner in (model, handle, model)]
    threads += [threading.Thread(target=requests) for _ in range(2)]
    threads.append(threading.Thread(target=releasing))
    for thread in threads:
        thread.start()
    try:
        for turn in range(24):
            r = taken(8)
            model.release_buffer(r["in"] + r["out"] + r["big in"] + r["big out"])
            if turn % 4 == 3:
                # The accelerator's end disposes the model.
                launch.acc = None
                gc.collect()
                launch.acc = zk.Accelerator()
            else:
                model.dispose()
            model.launch(launch.acc)
            fresh = acquired()
            with cond:
                state["records"], state["taken"] = fresh, 0
                cond.notify_all()
    finally:
        done.set()
        with cond:
            cond.notify_all()
        for thread in threads:
            thread.join()
    print(outcomes)
    assert set(outcomes["reposition"]) <= {"ran", "let go", "outgrown"}, outcomes
    assert set(outcomes["infer"]) <= {"ran", "let go", "outgrown", "Model_NotLaunched", "MemoryPool_BufNotFound"}, outcomes
    # A model disposed (by itself or by its accelerator's end) takes a
    # release as one of records it does not hold: each is skipped, as one
    # given back already is; only a model never launched refuses it.
    assert set(outcomes["release"]) <= {"ran"}, outcomes

    # The last launch still runs records, and they give what they should:
    # records taken once the releasing thread has stopped, which may have
    # given back those it was handed last.
    last = state["records"]
    model.release_buffer(last["in"] + last["out"] + last["big in"] + last["big out"])
    r = {"in": model.acquire_input_buffer([]), "out": model.acquire_output_buffer([])}
    one = image(np.float32, SHAPE)
    model.reposition_inputs([one], r["in"])
    model.infer_buffer(r["in"], r["out"], [], 0)
    y = np.zeros(SHAPE, dtype=np.float32)
    handle.reposition_outputs(r["out"], [y])
    np.testing.assert_array_equal(y, expected_float(one))
    model.release_buffer(r["in"] + r["out"])
    del handle
    launch.end()
