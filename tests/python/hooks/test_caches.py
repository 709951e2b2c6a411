"""The KV caches of a language model from Python on an emulated bellmir-ra
card: dumps into arrays and files, loads from buffer objects and files, and
what the methods refuse."""
import gc
import os

import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from conftest import close_clean

native = _testing.native

# The fixture's caches, in the model's order: (name, bytes per slot).
CACHES = [("key", 0x100), ("tail", 0x40)]
SLOTS = 2
# The most positions its cached sequence length holds, and its image (one
# step of the sequence).
MAX_CACHE = 200
IMAGE = (2, 4, 64)


def pattern(size, seed):
    return ((np.arange(size) * 7 + seed * 31 + 1) & 0x7F).astype(np.int8)


class Llm:
    """The language model launched on a bellmir-ra card."""

    def __init__(self, tmp_path):
        self.cards = _testing.card("bellmir-ra")
        self.cards.run_language_model_programs()
        self.path = str(tmp_path / "llm.kpx")
        _testing.write_language_model(self.path, "bellmir-ra")
        self.acc = zk.Accelerator()
        self.model = zk.Model(self.path)
        self.model.launch(self.acc)

    def end(self):
        self.model.dispose()
        self.model = self.acc = None
        gc.collect()
        close_clean(self.cards)


@pytest.fixture
def llm(tmp_path):
    llm = Llm(tmp_path)
    yield llm
    llm.end()


def fill(model, slot, seed):
    """Distinct contents in every cache of the slot, through the native load."""
    contents = [pattern(size, seed + i) for i, (_, size) in enumerate(CACHES)]
    native.load_cache_memory(model, [c.tolist() for c in contents], slot)
    return contents


def test_dump_gives_owned_arrays_in_cache_order(llm):
    model = llm.model
    infos = model.get_cache_infos()
    assert [(i.name, i.size, i.num_batches) for i in infos] == [(n, s, SLOTS) for n, s in CACHES]
    for slot in range(SLOTS):
        written = fill(model, slot, seed=slot * 5)
        dumped = model.dump_cache_memory(slot)
        assert type(dumped) is list and len(dumped) == len(CACHES)
        for array, expected, native_bytes in zip(dumped, written, native.dump_cache_memory(model, slot)):
            assert array.dtype == np.int8 and array.ndim == 1
            assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
            np.testing.assert_array_equal(array, expected)
            assert array.tolist() == native_bytes
    # One cache by name or by layer hash: the same bytes, each a copy.
    for info, expected in zip(infos, fill(model, 1, seed=9)):
        by_name = model.dump_cache_memory_by_name(info.name, 1)
        by_hash = model.dump_cache_memory_by_layer_hash(layer_hash=info.layer_hash, cache_id=1)
        np.testing.assert_array_equal(by_name, expected)
        np.testing.assert_array_equal(by_hash, expected)
        by_name[:] = 0
        np.testing.assert_array_equal(model.dump_cache_memory_by_name(name=info.name, cache_id=1), expected)
    # Slot 0 by default.
    first = fill(model, 0, seed=3)
    np.testing.assert_array_equal(model.dump_cache_memory_by_name("tail"), first[1])


def test_round_trips(llm, tmp_path):
    model = llm.model
    saved = fill(model, 0, seed=1)
    dumped = model.dump_cache_memory(0)
    # From the arrays the dump gave, and from other buffer objects.
    for convert in (lambda a: a, bytes, bytearray, memoryview, lambda a: a.view(np.uint8)):
        fill(model, 0, seed=40)
        assert model.load_cache_memory([convert(a) for a in dumped], 0) is None
        assert [a.tolist() for a in saved] == native.dump_cache_memory(model, 0)
    # Through files of a directory: one per cache, named by its layer hash.
    directory = tmp_path / "caches"
    directory.mkdir()
    fill(model, 1, seed=2)
    expected = native.dump_cache_memory(model, 1)
    assert model.dump_cache_memory(str(directory), 1) is None
    names = sorted(f"cache_{i.layer_hash}.bin" for i in model.get_cache_infos())
    assert sorted(os.listdir(directory)) == names
    fill(model, 1, seed=50)
    assert model.load_cache_memory(str(directory), 1) is None
    assert native.dump_cache_memory(model, 1) == expected
    # One cache by name and by layer hash; the other cache stays.
    key, tail = model.get_cache_infos()
    before = native.dump_cache_memory(model, 0)
    assert model.load_cache_memory_by_name(bytes(key.size), "key") is None
    assert native.dump_cache_memory(model, 0) == [[0] * key.size, before[1]]
    new_tail = pattern(tail.size, 77)
    assert model.load_cache_memory_by_layer_hash(buf=new_tail, layer_hash=tail.layer_hash, cache_id=0) is None
    assert native.dump_cache_memory(model, 0) == [[0] * key.size, new_tail.tolist()]


def test_reset_fixed_tail_cache(llm):
    model = llm.model
    written = [fill(model, slot, seed=slot + 11) for slot in range(SLOTS)]
    assert model.reset_fixed_tail_cache_memory(cache_id=1) is None
    assert native.dump_cache_memory(model, 1) == [written[1][0].tolist(), [0] * CACHES[1][1]]
    assert native.dump_cache_memory(model, 0) == [a.tolist() for a in written[0]]
    assert model.reset_fixed_tail_cache_memory() is None
    assert native.dump_cache_memory(model, 0)[1] == [0] * CACHES[1][1]


def test_buffers_are_copied_whole_and_only_from_contiguous_views(llm):
    model = llm.model
    size = CACHES[0][1]
    # A wider element type: every byte counts, so a float32 array of a
    # quarter of the cache's elements holds the cache's byte count.
    wide = np.arange(size // 4, dtype=np.float32)
    model.load_cache_memory_by_name(wide, "key")
    assert bytes(model.dump_cache_memory_by_name("key").view(np.uint8)) == wide.tobytes()
    with pytest.raises(zk.ZkRuntimeError, match="^Model_BufferSizeMismatched occurred"):
        model.load_cache_memory_by_name(np.zeros(size, np.float32), "key")
    # A strided or reversed view is not copied as if it were dense.
    # The exporter's own refusal reaches the caller.
    twice = np.zeros(2 * size, np.int8)
    for view, refusal in ((twice[::2], ValueError), (twice[::-1][:size], ValueError),
                          (memoryview(twice)[::2], BufferError)):
        with pytest.raises(refusal, match="C-contiguous"):
            model.load_cache_memory_by_name(view, "key")
        with pytest.raises(refusal, match="C-contiguous"):
            model.load_cache_memory([view, np.zeros(CACHES[1][1], np.int8)], 0)
    # What the refusal left: the float32 contents.
    assert bytes(model.dump_cache_memory_by_name("key").view(np.uint8)) == wide.tobytes()


@pytest.mark.parametrize("row", [
    (lambda m: m.dump_cache_memory(SLOTS), "Model_NumCacheMismatched"),
    (lambda m: m.dump_cache_memory_by_name("key", SLOTS), "Model_NumCacheMismatched"),
    (lambda m: m.dump_cache_memory_by_layer_hash("0" * 16), "Model_CacheNotFound"),
    (lambda m: m.dump_cache_memory_by_name("value"), "Model_CacheNotFound"),
    (lambda m: m.load_cache_memory_by_name(bytes(CACHES[0][1]), "value"), "Model_CacheNotFound"),
    (lambda m: m.load_cache_memory_by_name(bytes(CACHES[0][1] - 1), "key"), "Model_BufferSizeMismatched"),
    (lambda m: m.load_cache_memory_by_name(bytes(CACHES[0][1]), "key", SLOTS), "Model_NumCacheMismatched"),
    (lambda m: m.load_cache_memory([bytes(CACHES[0][1])], 0), "Model_NumCacheMismatched"),
    # Every size is checked before the first cache is written.
    (lambda m: m.load_cache_memory([bytes(CACHES[0][1]), bytes(CACHES[1][1] - 1)], 0),
     "Model_BufferSizeMismatched"),
    (lambda m: m.load_cache_memory([bytes(s) for _, s in CACHES], SLOTS), "Model_NumCacheMismatched"),
    (lambda m: m.load_cache_memory("/nonexistent/caches", 0), "Model_FailedToFindDirectory"),
    (lambda m: m.reset_fixed_tail_cache_memory(SLOTS), "Model_NumCacheMismatched"),
    (lambda m: m.filter_cache_tail(-1, 0, []), "Model_InvalidSupplementary"),
    (lambda m: m.filter_cache_tail(0, 1, [True]), "Model_InvalidSupplementary"),
    (lambda m: m.filter_cache_tail(0, 0, [True]), "Model_InvalidSupplementary"),
    (lambda m: m.filter_cache_tail(MAX_CACHE + 1, 3, [True, False, True]), "Model_CacheOverflow"),
    (lambda m: m.move_cache_tail(-1, 0, 0), "Model_InvalidSupplementary"),
    (lambda m: m.move_cache_tail(1, 0, 0), "Model_InvalidSupplementary"),
    (lambda m: m.move_cache_tail(1, 1, MAX_CACHE + 1), "Model_CacheOverflow"),
    # The head would have to go behind the tail's block.
    (lambda m: m.move_cache_tail(100, 90, MAX_CACHE), "Model_InvalidSupplementary"),
])
def test_native_refusals(llm, row):
    call, code = row
    model = llm.model
    written = fill(model, 0, seed=21)
    with pytest.raises(zk.ZkRuntimeError, match=f"^{code} occurred"):
        call(model)
    assert native.dump_cache_memory(model, 0) == [a.tolist() for a in written]


def test_tail_moves_and_filters_run_on_the_card_as_the_native_calls(llm):
    """Each rearrangement from Python and from the native call, on the same
    contents: the same new size and the same cache bytes, which are those
    of a move (or filter) of the key cache's slot 0 (the card's program
    applies the arguments it receives); the other caches and slots stay."""
    model = llm.model
    rows = [
        ("move", (1, 5, MAX_CACHE)),
        ("move", (2, 10, 190)),
        ("filter", (MAX_CACHE, 4, [True, False, True, True])),
        ("filter", (37, 32, [i % 3 != 1 for i in range(32)])),
        ("filter", (9, 3, [False, False, False])),
        ("filter", (12, 0, [])),
    ]
    for kind, args in rows:
        results = []
        name = kind + "_cache_tail"
        for call in (getattr(model, name), lambda *a: getattr(native, name)(model, *a)):
            other = fill(model, 1, seed=60)
            # Contents without a period, so that no position equals the one
            # a move brings in front of it unless the card moved it.
            rng = np.random.default_rng(61)
            before = [rng.integers(-128, 128, size, dtype=np.int8) for _, size in CACHES]
            native.load_cache_memory(model, [a.tolist() for a in before], 0)
            size = call(*args)
            after = native.dump_cache_memory(model, 0)
            assert after[1] == before[1].tolist(), (kind, args)
            assert native.dump_cache_memory(model, 1) == [a.tolist() for a in other], (kind, args)
            results.append((size, after[0]))
        assert results[0] == results[1], (kind, args)
        size, key = results[0]
        old = before[0].tolist()
        if kind == "move":
            head, tail, cache_size = args
            # The head stays, the last positions follow it, fewer in all.
            assert head + tail <= size < cache_size, (args, size)
            assert key[:size] != old[:size]
            assert key[:head] == old[:head]
            assert key[size - tail:size] == old[cache_size - tail:cache_size]
        else:
            cache_size, tail_size, mask = args
            start = cache_size - tail_size
            kept = [old[start + i] for i in range(tail_size) if mask[i]]
            assert size == start + len(kept)
            assert key[:size] == old[:start] + kept
    assert llm.cards.faults() == []


def test_requests_run_behind_a_cached_length(llm):
    """The language model takes requests: one image a step behind the
    cached positions, from Python and natively alike; a total beyond the
    cache is refused."""
    model = llm.model
    npu = (np.arange(int(np.prod(IMAGE))) * 7) % 41 - 20
    values = (npu * 0.5).astype(np.float32).reshape((1,) + IMAGE)
    expected = ((npu + 1) * 0.25).astype(np.float32).reshape((1,) + IMAGE)
    for cached in (0, 17, MAX_CACHE - 1):
        outputs = model.infer([values], cached)
        np.testing.assert_array_equal(np.asarray(outputs[0]).reshape(expected.shape), expected)
        native_outputs = native.infer_float(model, [values], False, cached)
        np.testing.assert_array_equal(np.asarray(native_outputs[0]).reshape(expected.shape), expected)
    with pytest.raises(zk.ZkRuntimeError, match="^Model_CacheOverflow occurred"):
        model.infer([values], MAX_CACHE)
    assert llm.cards.faults() == []


def test_tail_move_that_changes_nothing(llm):
    model = llm.model
    written = fill(model, 0, seed=8)
    assert model.move_cache_tail(0, 0, 0) == 0
    assert native.dump_cache_memory(model, 0) == [a.tolist() for a in written]


def test_argument_refusals(llm):
    model = llm.model
    key_size = CACHES[0][1]
    calls = [
        lambda: model.dump_cache_memory(2 ** 31),
        lambda: model.dump_cache_memory(-2 ** 31 - 1),
        lambda: model.dump_cache_memory(0.0),
        lambda: model.dump_cache_memory("dir"),  # the directory form has no default slot
        lambda: model.load_cache_memory("dir"),
        lambda: model.dump_cache_memory(cache_id=0),  # positional only
        lambda: model.dump_cache_memory_by_name("key", 2 ** 31),
        lambda: model.load_cache_memory_by_name(zk.Buffer(), "key"),
        lambda: model.load_cache_memory_by_name(list(range(key_size)), "key"),
        lambda: model.load_cache_memory([zk.Buffer(), bytes(CACHES[1][1])], 0),
        lambda: model.reset_fixed_tail_cache_memory(2 ** 31),
        lambda: model.filter_cache_tail(10, 3, "abc"),
        lambda: model.filter_cache_tail(10.0, 3, [True] * 3),
        lambda: model.move_cache_tail(0, 0, 2 ** 31),
        lambda: model.move_cache_tail(num_head=0, num_tail=0, cache_size=0),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    # A str or bytes first argument is no sequence of buffers: it is a path.
    for path in ("/nonexistent/caches", b"/nonexistent/caches"):
        with pytest.raises(zk.ZkRuntimeError, match="^Model_FailedToFindDirectory occurred"):
            model.load_cache_memory(path, 0)


def test_models_without_caches_or_launch(tmp_path):
    cards = _testing.card("bellmir-ra")
    plain, llm = str(tmp_path / "plain.kpx"), str(tmp_path / "llm.kpx")
    _testing.write_model(plain, "bellmir-ra")
    _testing.write_language_model(llm, "bellmir-ra")
    acc = zk.Accelerator()
    unlaunched = zk.Model(llm)
    for call in (lambda m: m.dump_cache_memory(0), lambda m: m.load_cache_memory([b""], 0),
                 lambda m: m.dump_cache_memory_by_name("key"), lambda m: m.reset_fixed_tail_cache_memory(),
                 lambda m: m.filter_cache_tail(4, 1, [True]), lambda m: m.move_cache_tail(1, 1, 4)):
        with pytest.raises(zk.ZkRuntimeError, match="^Model_NotLaunched occurred"):
            call(unlaunched)
    without = zk.Model(plain)
    without.launch(acc)
    for call in (lambda m: m.dump_cache_memory(0), lambda m: m.reset_fixed_tail_cache_memory(),
                 lambda m: m.dump_cache_memory(str(tmp_path), 0)):
        with pytest.raises(zk.ZkRuntimeError, match="^Model_NoCache occurred"):
            call(without)
    without.dispose()
    del unlaunched, without, acc
    close_clean(cards)
