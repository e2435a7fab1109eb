"""ravik.read_all_datasets against h5py and anndata on real files, against hand-built global heaps for the
string assembly, its errors, a seeded fuzz loop over damaged heaps, the exact-read loop's retries (through
a test-only module with a scripted read call) and interrupts (in a subprocess)."""
import errno
import json
import os
import random
import textwrap

import h5py
import numpy as np
import pytest

from conftest import SANITIZED, load_test_module, mod, run_python


@pytest.fixture
def ravik(level):
    return mod(level, "ravik")


def u64(values):
    return np.array(list(values), dtype=np.uint64)


def read(ravik, path, fixed=(), chunks=(), vlen=(), threads=3, sizes=(8, 8)):
    """One call over `path`: fixed = [(file offset, destination array)], chunks = [(file offset, byte size,
    destination array)] (dealt to threads in equal runs), vlen = [(file offset of the reference table, n)].
    Returns the decoded strings of each variable-length dataset, and the raw (offsets, bytes) result."""
    boundaries = u64(len(chunks) * t // threads for t in range(threads + 1))
    with open(path, "rb") as f:
        result = ravik.read_all_datasets(
            f.fileno(), [a for _, a in fixed], u64(o for o, _ in fixed), u64(c[0] for c in chunks),
            u64(c[1] for c in chunks), u64(c[2].ctypes.data for c in chunks), boundaries, u64(v[0] for v in vlen),
            u64(v[1] for v in vlen), sizes[1], sizes[0], threads)
    return [strings_of(o, b) for o, b in zip(*result)], result


def strings_of(offsets, data):
    assert offsets.dtype == np.int64 and data.dtype == np.uint8 and offsets[0] == 0
    assert np.all(np.diff(offsets) >= 0) and data.size >= offsets[-1]
    return [bytes(data[offsets[i]:offsets[i + 1]]) for i in range(offsets.size - 1)]


# ---- real files written by h5py -------------------------------------------------------------------------------

def texts(n, seed):
    rng = random.Random(seed)
    alphabet = "abcxyz é漢字🙂\t"
    return [("".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40))) if i % 7 else "") for i in range(n)]


def h5py_items(f):
    """(file offset, h5py's bytes) of every contiguous dataset, (offset, size, raw bytes) of every chunk, and
    (reference table offset, strings) of every variable-length string dataset of an open file."""
    fixed, chunks, vlen = [], [], []
    for name in sorted(f):
        d = f[name]
        dsid = d.id
        if h5py.check_string_dtype(d.dtype) is not None:
            vlen.append((dsid.get_offset() or 0, [s for s in d[()].ravel()]))
        elif d.chunks is None:
            fixed.append((dsid.get_offset() or 0, np.ascontiguousarray(d[()])))
        else:
            for i in range(dsid.get_num_chunks()):
                info = dsid.get_chunk_info(i)
                chunks.append((info.byte_offset, info.size, dsid.read_direct_chunk(info.chunk_offset)[1]))
    return fixed, chunks, vlen


@pytest.fixture(scope="module")
def h5_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("ravik") / "mixed.h5")
    rng = np.random.default_rng(5)
    with h5py.File(path, "w") as f:
        f["f32"] = rng.standard_normal(1001).astype(np.float32)
        f["i64_2d"] = rng.integers(-2**62, 2**62, size=(37, 5))
        f["u8"] = rng.integers(0, 256, size=3, dtype=np.uint8)
        f.create_dataset("empty", shape=(0,), dtype=np.float64)
        f.create_dataset("chunked_i32", data=np.arange(10_000, dtype=np.int32), chunks=(999,))
        f.create_dataset("chunked_f64_2d", data=rng.standard_normal((50, 30)), chunks=(16, 7))
        f.create_dataset("chunked_gzip", data=np.arange(5000, dtype=np.int64) % 13, chunks=(1000,), compression="gzip")
        sdt = h5py.string_dtype()
        # Several global heap collections per dataset, strings out of the collections' file order.
        f.create_dataset("s_large", data=np.array(texts(10_000, 1), dtype=object), dtype=sdt)
        f.create_dataset("s_small", data=np.array(texts(9_999, 2)[::-1], dtype=object), dtype=sdt)
        f.create_dataset("s_tiny", data=np.array(["", "a", "héllo wörld", ""], dtype=object), dtype=sdt)
        f.create_dataset("s_none", shape=(0,), dtype=sdt)
    with h5py.File(path, "r") as f:
        items = h5py_items(f)
    return path, items


@pytest.mark.parametrize("threads", [1, 2, 3, 16, 70])
def test_reads_every_item_as_h5py_does(ravik, h5_file, threads):
    path, (fixed, chunks, vlen) = h5_file
    outs = [np.full_like(expected, 7) for _, expected in fixed]
    chunk_outs = [np.zeros(size, np.uint8) for _, size, _ in chunks]
    strings, (offsets, _) = read(
        ravik, path, fixed=[(o, out) for (o, _), out in zip(fixed, outs)],
        chunks=[(o, size, out) for (o, size, _), out in zip(chunks, chunk_outs)],
        vlen=[(o, len(s)) for o, s in vlen], threads=threads)
    for (_, expected), out in zip(fixed, outs):
        np.testing.assert_array_equal(out, expected)
    for (_, _, expected), out in zip(chunks, chunk_outs):
        assert out.tobytes() == expected
    assert strings == [s for _, s in vlen]
    assert [o.size for o in offsets] == [len(s) + 1 for _, s in vlen]


def test_no_items_at_all(ravik, h5_file):
    path = h5_file[0]
    with open(path, "rb") as f:
        assert ravik.read_all_datasets(f.fileno(), None, None, None, None, None, u64([0] * 5), None, None, 8, 8,
                                       4) == ([], [])


@pytest.mark.parametrize("offset_size, length_size", [(8, 8), (4, 4), (8, 4), (4, 8), (2, 2)])
def test_strings_of_files_with_other_field_sizes(ravik, tmp_path, offset_size, length_size):
    # Collection and object headers are padded to 8 bytes whatever the length size.
    path = str(tmp_path / "sizes.h5")
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(offset_size, length_size)
    expected = texts(300, offset_size * 10 + length_size)
    with h5py.File(h5py.h5f.create(path.encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)) as f:
        f.create_dataset("s", data=np.array(expected, dtype=object), dtype=h5py.string_dtype())
        f.create_dataset("x", data=np.arange(100, dtype=np.int16))
    with h5py.File(path, "r") as f:
        table, x_offset = f["s"].id.get_offset(), f["x"].id.get_offset()
    x = np.zeros(100, np.int16)
    strings, _ = read(ravik, path, fixed=[(x_offset, x)], vlen=[(table, 300)], sizes=(offset_size, length_size))
    assert strings == [[s.encode() for s in expected]]
    np.testing.assert_array_equal(x, np.arange(100))


def test_h5ad_files_of_anndata(ravik, tmp_path):
    anndata = pytest.importorskip("anndata")
    import pandas as pd
    import scipy.sparse as sp

    rng = np.random.default_rng(3)
    X = sp.random(300, 80, density=0.1, format="csr", dtype=np.float32, random_state=4)
    obs = pd.DataFrame({"batch": [f"b{i % 4}" for i in range(300)], "note": texts(300, 8)},
                       index=[f"cell-{i}-ä" for i in range(300)])
    var = pd.DataFrame({"symbol": [f"G{i}" for i in range(80)]}, index=[f"ENSG{i:05d}" for i in range(80)])
    for layout, matrix in (("csr", X), ("dense", rng.standard_normal((300, 80)).astype(np.float32))):
        path = str(tmp_path / f"{layout}.h5ad")
        anndata.AnnData(matrix, obs=obs.copy(), var=var.copy()).write_h5ad(path)
        back = anndata.read_h5ad(path)
        with h5py.File(path, "r") as f:
            fixed, chunks, vlen, names = [], [], [], {}

            def visit(name, d):
                if not isinstance(d, h5py.Dataset) or d.size == 0:
                    return
                if h5py.check_string_dtype(d.dtype) is not None:
                    names[name] = ("vlen", len(vlen))
                    vlen.append((d.id.get_offset(), d.size))
                elif d.chunks is None:
                    names[name] = ("fixed", len(fixed))
                    fixed.append((d.id.get_offset(), np.empty(d.shape, d.dtype)))
                else:  # 1-D, unfiltered: each chunk lands at its place in a buffer of whole chunks
                    whole = -(-d.size // d.chunks[0]) * d.chunks[0]
                    out = np.empty(whole, d.dtype)
                    names[name] = ("chunked", (out, d.size))
                    for i in range(d.id.get_num_chunks()):
                        info = d.id.get_chunk_info(i)
                        chunks.append((info.byte_offset, info.size, out[info.chunk_offset[0]:]))
            f.visititems(visit)
        strings, _ = read(ravik, path, fixed=fixed, chunks=chunks, vlen=vlen, threads=4)
        got = {}
        for name, (kind, where) in names.items():
            got[name] = (fixed[where][1] if kind == "fixed" else [s.decode() for s in strings[where]]
                         if kind == "vlen" else where[0][:where[1]])
        if layout == "csr":
            for part in ("data", "indices", "indptr"):
                np.testing.assert_array_equal(got[f"X/{part}"], getattr(back.X, part))
        else:
            np.testing.assert_array_equal(got["X"], back.X)
        assert got["obs/_index"] == list(back.obs_names) and got["var/_index"] == list(back.var_names)
        for frame, column in (("obs", "batch"), ("obs", "note"), ("var", "symbol")):
            values = list(getattr(back, frame)[column])
            if f"{frame}/{column}" in got:
                assert got[f"{frame}/{column}"] == values
            else:  # written as categories and codes
                categories = got[f"{frame}/{column}/categories"]
                assert [categories[c] for c in got[f"{frame}/{column}/codes"]] == values


# ---- hand-built global heaps ---------------------------------------------------------------------------------

def heap_object(index, data, length_size=8, size=None):
    size = len(data) if size is None else size
    header = index.to_bytes(2, "little") + b"\1\0" + b"\0" * 4 + size.to_bytes(length_size, "little")
    header += b"\0" * (-len(header) % 8)
    return header + data + b"\0" * (-len(data) % 8)


def heap_collection(objects, length_size=8, size=None, free_space=True):
    """A collection of (index, data) objects (or ready-made object bytes), ending in a free-space object."""
    body = b"".join(o if isinstance(o, bytes) else heap_object(*o, length_size=length_size) for o in objects)
    if free_space:
        body += heap_object(0, b"", length_size) + b"\0" * 8
    header_size = 16 if length_size else 8
    total = header_size + len(body) if size is None else size
    header = b"GCOL\1\0\0\0" + total.to_bytes(length_size, "little")
    return header + b"\0" * (header_size - len(header)) + body


def heap_file(path, collections, records, offset_size=8):
    """Writes the collections at 8-aligned addresses, then the reference table; records are (collection
    number or None for address 0, object index). Returns the table's file offset."""
    blob, addresses = bytearray(b"\xee" * 24), []
    for c in collections:
        addresses.append(len(blob))
        blob += c + b"\0" * (-len(c) % 8)
    table = len(blob)
    for c, index in records:
        address = 0 if c is None else addresses[c]
        blob += b"\5\0\0\0" + address.to_bytes(offset_size, "little") + index.to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(blob)
    return table


HEAP_CASES = {
    "all address 0": ([], [(None, 1), (None, 2)], [b"", b""]),
    "address 0 among real strings": ([heap_collection([(1, b"one"), (2, b"two")])],
                                     [(0, 2), (None, 1), (0, 1)], [b"two", b"", b"one"]),
    "strings in record order across collections": (
        [heap_collection([(1, b"late")]), heap_collection([(1, b"early"), (3, b"x")])],
        [(1, 3), (0, 1), (1, 1), (0, 1)], [b"x", b"late", b"early", b"late"]),
    "empty object and one trailing zero dropped": (
        [heap_collection([(1, b""), (2, b"ab\0\0"), (3, b"\0"), (4, b"c\0")])],
        [(0, 1), (0, 2), (0, 3), (0, 4)], [b"", b"ab\0", b"", b"c"]),
    "index missing, behind free space or above 65535": (
        [heap_collection([(1, b"a"), (0, b""), (2, b"hidden")], free_space=False)],
        [(0, 2), (0, 5), (0, 1), (0, 70000)], [b"", b"", b"a", b""]),
    "largest 16-bit index, and the next one": (
        [heap_collection([(65535, b"top"), (1, b"one")])], [(0, 65536), (0, 65535), (0, 2**32 - 1), (0, 1)],
        [b"", b"top", b"", b"one"]),
    "index recorded by another collection only": (
        [heap_collection([(7, b"seven")]), heap_collection([(1, b"one")])],
        [(1, 7), (0, 7), (1, 1)], [b"", b"seven", b"one"]),
    "object running past the collection's end": (
        [heap_collection([(1, b"ok"), heap_object(2, b"abc", size=4000)])], [(0, 1), (0, 2)], [b"ok", b""]),
    "size field smaller than two headers": (
        [heap_collection([(1, b"a")], size=20)], [(0, 1)], [b""]),
    "size field 0 at a real address": ([heap_collection([(1, b"a")], size=0)], [(0, 1)], [b""]),
    "objects shared by strings": (
        [heap_collection([(1, b"x" * 100)])], [(0, 1)] * 60, [b"x" * 100] * 60),
}


@pytest.mark.parametrize("case", list(HEAP_CASES))
@pytest.mark.parametrize("threads", [1, 3])
def test_string_assembly_of_hand_built_heaps(ravik, tmp_path, case, threads):
    collections, records, expected = HEAP_CASES[case]
    path = str(tmp_path / "heap.bin")
    table = heap_file(path, collections, records)
    strings, (_, data) = read(ravik, path, vlen=[(table, len(records)), (table, len(records))], threads=threads)
    assert strings == [expected, expected]
    # The bytes array covers the dataset's collections (and every string when objects are shared).
    size_fields = sum(int.from_bytes(c[8:16], "little") for c in collections)
    assert data[0].size == max(size_fields, sum(map(len, expected)))


def test_four_byte_lengths_of_hand_built_heap(ravik, tmp_path):
    path = str(tmp_path / "heap4.bin")
    table = heap_file(path, [heap_collection([(2, b"abc"), (1, b"hello")], length_size=4)], [(0, 1), (0, 2)],
                      offset_size=4)
    assert read(ravik, path, vlen=[(table, 2)], sizes=(4, 4))[0] == [[b"hello", b"abc"]]


# ---- errors ---------------------------------------------------------------------------------------------------

@pytest.fixture
def small_file(tmp_path):
    path = str(tmp_path / "small.bin")
    with open(path, "wb") as f:
        f.write(bytes(range(256)) * 4)
    return path


def test_end_of_file(ravik, tmp_path, small_file):
    out = np.zeros(100, np.uint8)
    heap_path = str(tmp_path / "heap.bin")
    table = heap_file(heap_path, [heap_collection([(1, b"a")]), heap_collection([(1, b"b")], size=1 << 40)],
                      [(0, 1), (1, 1)])
    far = str(tmp_path / "far.bin")
    bad_address = heap_file(far, [], [])
    far_addresses = (1 << 50, 2**64 - 4, 2**63 + 64, 2**63 - 12)  # the last two beyond any file offset
    with open(far, "ab") as f:
        for address in far_addresses:
            f.write(b"\0\0\0\0" + address.to_bytes(8, "little") + b"\1\0\0\0")
    cases = [
        (small_file, dict(fixed=[(1000, out)])),
        (small_file, dict(chunks=[(0, 100, out), (1020, 5, out)])),
        (small_file, dict(vlen=[(1000, 10)])),
        (heap_path, dict(vlen=[(table, 2)])),  # collection size past the end
    ] + [(far, dict(vlen=[(bad_address + 16 * k, 1)])) for k in range(len(far_addresses))]  # collection addresses
    for path, items in cases:
        with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
            read(ravik, path, threads=2, **items)


def test_collections_longer_than_the_file_together_are_refused(ravik, tmp_path):
    # The collections of a file are disjoint blocks of it: size fields that each fit the file but
    # overlap would make the scratch of all collections a multiple of the file's length.
    path = str(tmp_path / "overlap.bin")
    heap_file(path, [heap_collection([(1, b"a" * 4000)])], [])
    blob = bytearray(open(path, "rb").read())
    inner = 64  # a second "collection" inside the first, its size field running to the file's end
    blob[24 + inner + 8:24 + inner + 16] = (len(blob) - 24 - inner).to_bytes(8, "little")
    table = len(blob)
    for address in (24, 24 + inner):
        blob += b"\1\0\0\0" + address.to_bytes(8, "little") + b"\1\0\0\0"
    with open(path, "wb") as f:
        f.write(blob)
    with pytest.raises(ValueError, match="^corrupt global heap: collections longer than the file$"):
        read(ravik, path, vlen=[(table, 2)])


def test_read_failure_names_the_system_error(ravik):
    r, w = os.pipe()
    os.close(w)
    cases = [(r, errno.ESPIPE), (987654, errno.EBADF)]
    try:
        for fd, code in cases:
            with pytest.raises(OSError) as caught:
                ravik.read_all_datasets(fd, [np.zeros(8)], u64([0]), None, None, None, u64([0, 0]), None, None, 8, 8, 1)
            assert caught.value.args == ("pread() failed: " + os.strerror(code),)
    finally:
        os.close(r)


def call_args(**changes):
    args = dict(fd=0, large_fixed_arrays=[np.zeros(4)], large_fixed_file_offsets=u64([0]),
                chunk_file_offsets=None, chunk_byte_sizes=None, chunk_destinations=None,
                chunk_thread_boundaries=u64([0, 0]), vlen_file_offsets=None, vlen_num_strings=None, length_size=8,
                offset_size=8, num_threads=1)
    args.update(changes)
    return args


readonly = np.zeros(4)
readonly.flags.writeable = False

BINDING_ERRORS = [
    ("list subclass", dict(large_fixed_arrays=type("L", (list,), {})([np.zeros(4)])), TypeError,
     "Argument 'large_fixed_arrays' has incorrect type (expected list, got L)"),
    ("None with datasets", dict(large_fixed_arrays=None), TypeError, "'NoneType' object is not subscriptable"),
    ("fewer arrays than offsets", dict(large_fixed_arrays=[]), IndexError, "list index out of range"),
    ("item not an array", dict(large_fixed_arrays=[[1, 2]]), TypeError, "Cannot convert list to numpy.ndarray"),
    ("item None", dict(large_fixed_arrays=[None]), AttributeError, "nbytes"),
    ("read-only destination", dict(large_fixed_arrays=[readonly]), ValueError, "buffer source array is read-only"),
    ("negative-stride destination", dict(large_fixed_arrays=[np.zeros(8)[::-1]]), ValueError,
     "Buffer not C contiguous."),
    ("object destination", dict(large_fixed_arrays=[np.array([None] * 4)]), ValueError, "Buffer dtype mismatch"),
    ("num_threads 0", dict(num_threads=0), ValueError, "num_threads must be at least 1"),
    ("length_size 9", dict(length_size=9), ValueError, "length_size must be at most 8"),
    ("offset_size 16", dict(offset_size=16), ValueError, "offset_size must be at most 8"),
    ("negative num_threads", dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    ("length_size too large", dict(length_size=2**32), OverflowError, "value too large to convert to unsigned int"),
    ("fd too large", dict(fd=2**31), OverflowError, "value too large to convert to int"),
    ("offsets of int64", dict(large_fixed_file_offsets=np.zeros(1, np.int64)), ValueError, "Buffer dtype mismatch"),
    ("read-only offsets", dict(chunk_file_offsets=np.frombuffer(bytes(8), np.uint64)), ValueError,
     "buffer source array is read-only"),
    ("2-D offsets", dict(vlen_file_offsets=np.zeros((1, 1), np.uint64)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
]


@pytest.mark.parametrize("changes, error, text", [c[1:] for c in BINDING_ERRORS], ids=[c[0] for c in BINDING_ERRORS])
def test_argument_errors(ravik, changes, error, text):
    args = call_args(**changes)
    destinations = [a for a in args["large_fixed_arrays"] or [] if isinstance(a, np.ndarray)]
    before = [a.copy() for a in destinations]
    with pytest.raises(error) as caught:
        ravik.read_all_datasets(**args)
    assert text in str(caught.value)
    for a, b in zip(destinations, before):  # nothing was read into a refused destination
        np.testing.assert_array_equal(a, b)


def test_destinations_are_filled_in_memory_order(ravik, small_file):
    c_order, f_order = np.zeros((4, 8), np.uint8), np.zeros((4, 8), np.uint8, order="F")
    read(ravik, small_file, fixed=[(3, c_order), (3, f_order)])
    assert c_order.tobytes(order="C") == f_order.tobytes(order="F") == bytes(range(3, 35))


@pytest.mark.parametrize("dtype", ["M8[ns]", "m8[s]", "f2", "S3", [("a", "<i4"), ("b", "S4")],
                                   [("t", "M8[ns]"), ("x", "<i4")], [("a", "u1"), ("b", [("d", "m8[s]", (2,))])]],
                         ids=str)
@pytest.mark.parametrize("order", ["C", "F"])
def test_destinations_of_any_plain_element_type(ravik, small_file, dtype, order):
    # Only the array's memory matters, whatever its elements, datetimes included.
    out = np.zeros((2, 3), dtype, order=order)
    read(ravik, small_file, fixed=[(5, out)])
    assert out.tobytes(order=order) == bytes(range(5, 5 + out.nbytes))


def test_positional_count_and_order(ravik, small_file):
    with pytest.raises(TypeError, match=r"read_all_datasets\(\) takes exactly 12 positional arguments \(11 given\)"):
        ravik.read_all_datasets(*list(call_args().values())[:11])
    out = np.zeros(16, np.uint8)
    with open(small_file, "rb") as f:
        args = call_args(fd=f.fileno(), large_fixed_arrays=[out], large_fixed_file_offsets=u64([240]))
        assert ravik.read_all_datasets(*args.values()) == ([], [])
    np.testing.assert_array_equal(out, np.arange(240, 256))


# ---- damaged heaps: an error or the right strings ------------------------------------------------------------

def model_strings(blob, table, n, offset_size=8, length_size=8):
    """What the stored layout means: per record, the object's data in the collection it names, parsed with
    the bounds of that collection. None where reading would pass the end of the file."""
    header = 16
    out, sizes = [], {}
    for k in range(n):
        record = blob[table + k * (offset_size + 8):table + (k + 1) * (offset_size + 8)]
        if len(record) < offset_size + 8:
            return None
        address = int.from_bytes(record[4:4 + offset_size], "little")
        index = int.from_bytes(record[4 + offset_size:8 + offset_size], "little")
        if address == 0:
            out.append(b"")
            continue
        if address + 8 + length_size > len(blob):
            return None
        size = int.from_bytes(blob[address + 8:address + 8 + length_size], "little")
        if address + size > len(blob):
            return None
        sizes[address] = size
        collection, found, pos = blob[address:address + size], b"", header
        while size >= header and pos + header <= size:
            obj_index = int.from_bytes(collection[pos:pos + 2], "little")
            obj_size = int.from_bytes(collection[pos + 8:pos + 8 + length_size], "little")
            if obj_index == 0 or obj_size > size - pos - header:
                break
            data = collection[pos + header:pos + header + obj_size]
            if obj_index == index:
                found = data[:-1] if data.endswith(b"\0") else data
            pos += header + (obj_size + 7) // 8 * 8
        out.append(found)
    return None if sum(sizes.values()) > len(blob) else out  # collections overlapping one another


# Under the sanitizers a bad read is caught where it happens, so the loop is worth running longer there.
FUZZ_ROUNDS = 10_000 if SANITIZED else 300


@pytest.mark.parametrize("offset_size, length_size", [(8, 8), (4, 4)])
def test_fuzzed_heaps_give_an_error_or_the_right_strings(ravik, tmp_path, offset_size, length_size):
    source = str(tmp_path / "clean.h5")
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(offset_size, length_size)
    with h5py.File(h5py.h5f.create(source.encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)) as f:
        f.create_dataset("s", data=np.array(texts(40, 9), dtype=object), dtype=h5py.string_dtype())
    with h5py.File(source, "r") as f:
        table = f["s"].id.get_offset()
    clean = open(source, "rb").read()
    first_heap = clean.index(b"GCOL")
    ref_size = offset_size + 8
    rng = random.Random(1234 + offset_size)
    path = str(tmp_path / "fuzzed.bin")
    outcomes = {"strings": 0, "error": 0}
    for round_ in range(FUZZ_ROUNDS):
        blob = bytearray(clean)
        kind = round_ % 4
        if kind == 0:  # flipped bytes in the heap
            for _ in range(rng.randrange(1, 12)):
                blob[rng.randrange(first_heap, len(blob))] ^= 1 << rng.randrange(8)
        elif kind == 1:  # truncated file
            del blob[rng.randrange(first_heap, len(blob)):]
        elif kind == 2:  # huge collection or object sizes
            at = first_heap + (8 if rng.random() < 0.3 else 16 * rng.randrange(1, 40) + 8)
            value = rng.choice([2**63, 2**64 - 1, 2**40, rng.randrange(2**16)]) % 2**(8 * length_size)
            blob[at:at + length_size] = value.to_bytes(length_size, "little")
        else:  # damaged reference records: collection address or object index
            at = table + ref_size * rng.randrange(40) + rng.choice([4, 4 + offset_size])
            blob[at:at + 4] = rng.randrange(2**32).to_bytes(4, "little")
        with open(path, "wb") as f:
            f.write(blob)
        expected = model_strings(bytes(blob), table, 40, offset_size, length_size)
        try:
            strings, _ = read(ravik, path, vlen=[(table, 40)], threads=rng.choice([1, 2, 3]),
                              sizes=(offset_size, length_size))
        except (EOFError, ValueError, MemoryError):
            outcomes["error"] += 1
            assert expected is None
            continue
        outcomes["strings"] += 1
        assert strings == [expected]
    assert min(outcomes.values()) > 20, outcomes


# ---- the exact-read loop against a scripted read call ---------------------------------------------------------

@pytest.fixture
def probe(level):
    return load_test_module(level, "ravik_probe")


EAGAIN, EIO, EINTR = -errno.EAGAIN, -errno.EIO, -errno.EINTR
AGAIN_WAITS = [2000 + 1000 * i for i in range(50)]
IO_WAITS = [20000, 40000, 80000, 160000, 320000, 640000]

RETRY_CASES = [
    # name, script, size, (error, calls, waits)
    ("short reads continue", [3, 5], 20, (0, [(0, 20), (3, 17), (8, 12)], [])),
    ("EINTR at once", [EINTR] * 3, 6, (0, [(0, 6)] * 4, [])),
    ("50 EAGAIN", [EAGAIN] * 50, 6, (0, [(0, 6)] * 51, AGAIN_WAITS)),
    ("51st EAGAIN", [EAGAIN] * 51, 6, (errno.EAGAIN, [(0, 6)] * 51, AGAIN_WAITS)),
    ("6 EIO", [EIO] * 6, 6, (0, [(0, 6)] * 7, IO_WAITS)),
    ("7th EIO", [EIO] * 7, 6, (errno.EIO, [(0, 6)] * 7, IO_WAITS)),
    ("counters kept over a good slice", [EAGAIN] * 30 + [2] + [EAGAIN] * 21, 6,
     (errno.EAGAIN, [(0, 6)] * 31 + [(2, 4)] * 21, AGAIN_WAITS)),
    ("both counters", [EIO, EAGAIN, EIO], 6, (0, [(0, 6)] * 4, [20000, 2000, 40000])),
    ("end of file", [4, 0], 6, (-1, [(0, 6), (4, 2)], [])),
    ("other errors at once", [-errno.EBADF], 6, (errno.EBADF, [(0, 6)], [])),
    ("nothing to read", [-errno.EBADF], 0, (0, [], [])),
    ("32 MiB slices", [], (1 << 25) + 10, (0, [(0, 1 << 25), (1 << 25, 10)], [])),
]


@pytest.mark.parametrize("script, size, expected", [c[1:] for c in RETRY_CASES], ids=[c[0] for c in RETRY_CASES])
def test_exact_read_retries(probe, script, size, expected):
    error, data, calls, waits, complete = probe.pread_all_scripted(script, size, 1000, -1)
    assert (error, calls, waits) == (expected[0], [(1000 + o, n) for o, n in expected[1]], expected[2])
    assert complete == (error == 0)
    if error == 0:
        assert data == np.resize(np.roll(np.arange(256, dtype=np.uint8), -1000 % 256), size).tobytes()


@pytest.mark.parametrize("interrupt_after, calls, complete", [(2, [(0, 12), (4, 8)], False),
                                                              (3, [(0, 12), (4, 8), (8, 4)], True)])
def test_exact_read_stops_after_the_slice_that_sees_an_interrupt(probe, interrupt_after, calls, complete):
    # Nothing is recorded; the bytes count as read when the interrupt is seen after the last slice.
    assert probe.pread_all_scripted([4, 4, 4], 12, 0, interrupt_after)[::2] == (0, calls, complete)


@pytest.mark.parametrize("t, n, T", [(0, 10, 3), (2, 10, 3), (2**32 - 2, 2**64 - 1, 2**32 - 1),
                                     (12345, 2**63 + 7, 65536)])
def test_shares_do_not_overflow(probe, t, n, T):
    assert probe.share_bounds(t, n, T) == (t * n // T, (t + 1) * n // T)


# ---- interrupts ----------------------------------------------------------------------------------------------

INTERRUPT_PRELUDE = """
import json, os, signal, socket, sys, threading, time
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod
signal.signal(signal.SIGINT, signal.default_int_handler)
reader, writer = socket.socketpair()
reader.setblocking(False); writer.setblocking(False)
signal.set_wakeup_fd(writer.fileno())
ravik = mod(LEVEL, "ravik")
path = PATH
block = 4 << 20
with open(path, "wb") as f:
    f.write(os.urandom(block))
out = np.zeros(block, np.uint8)
handled = []

def long_read(repeats, threads):
    # The same 4 MiB read `repeats` times per thread, into one buffer: seconds of copying.
    n = repeats * threads
    with open(path, "rb") as f:
        return ravik.read_all_datasets(f.fileno(), None, None, np.zeros(n, np.uint64), np.full(n, block, np.uint64),
                                       np.full(n, out.ctypes.data, np.uint64),
                                       np.arange(threads + 1, dtype=np.uint64) * repeats, None, None, 8, 8, threads)

def finish(**report):
    report["wakeup_restored"] = signal.set_wakeup_fd(-1) == writer.fileno()
    print(json.dumps(report))
"""


def run_interrupt_case(level, tmp_path, body):
    code = INTERRUPT_PRELUDE.replace("LEVEL", str(level)).replace("PATH", repr(str(tmp_path / "long.bin")))
    proc = run_python(code + textwrap.dedent(body), timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_interrupt_raises_keyboard_interrupt_once(level, tmp_path):
    report = run_interrupt_case(level, tmp_path, """
        fds = len(os.listdir("/proc/self/fd"))
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start, again = time.monotonic(), 0
        try:
            long_read(3000, 3)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
            try:
                for _ in range(50):
                    time.sleep(0.001)
            except KeyboardInterrupt:
                again += 1
        finish(outcome=outcome, again=again, quick=time.monotonic() - start < 20,
               fds_same=len(os.listdir("/proc/self/fd")) == fds)
    """)
    assert report == {"outcome": "KeyboardInterrupt", "again": 0, "quick": True, "fds_same": True,
                      "wakeup_restored": True}


def test_a_handler_that_returns_lets_the_reads_finish(level, tmp_path):
    # Signals every millisecond, each handled without an exception: every read still completes.
    report = run_interrupt_case(level, tmp_path, """
        signal.signal(signal.SIGALRM, lambda signum, frame: handled.append(signum))
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        with open(path, "rb") as f:
            expected = f.read()
        fixed = [np.zeros(block, np.uint8) for _ in range(3)]
        n = 600
        with open(path, "rb") as f:
            result = ravik.read_all_datasets(
                f.fileno(), fixed, np.zeros(3, np.uint64), np.zeros(n, np.uint64), np.full(n, block, np.uint64),
                np.full(n, out.ctypes.data, np.uint64), np.array([0, 200, 400, 600], np.uint64), None, None, 8, 8, 3)
        signal.setitimer(signal.ITIMER_REAL, 0)
        finish(result=list(map(list, result)), signals=len(handled) > 3,
               same=all(a.tobytes() == expected for a in fixed) and out.tobytes() == expected)
    """)
    assert report == {"result": [[], []], "signals": True, "same": True, "wakeup_restored": True}


def test_a_handler_that_returns_lets_the_strings_finish(level, tmp_path):
    # Thousands of small collections: the collection size and parse sections are interrupted many
    # times, and each run must resume at every thread's first unfinished collection.
    collections = [heap_collection([(1, bytes([c % 251 + 1]) * (50 + c % 200)), (2, b"%d" % c)]) for c in range(4000)]
    records = [(c, 1 + (c * 7 + k) % 2) for k, c in enumerate(random.Random(6).sample(range(4000), 4000) * 2)]
    heap = str(tmp_path / "heaps.bin")
    table = heap_file(heap, collections, records)
    strings = [bytes([c % 251 + 1]) * (50 + c % 200) if index == 1 else b"%d" % c for c, index in records]
    np.save(str(tmp_path / "expected.npy"), np.frombuffer(b"".join(strings), np.uint8))
    np.save(str(tmp_path / "ends.npy"), np.cumsum([0] + [len(x) for x in strings]))
    report = run_interrupt_case(level, tmp_path, f"""
        signal.signal(signal.SIGALRM, lambda signum, frame: handled.append(signum))
        expected = np.load({str(tmp_path / "expected.npy")!r})
        ends = np.load({str(tmp_path / "ends.npy")!r})
        same = True
        for threads in (1, 3):
            signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
            with open({heap!r}, "rb") as f:
                offsets, data = ravik.read_all_datasets(f.fileno(), None, None, None, None, None,
                                                        np.zeros(threads + 1, np.uint64), np.array([{table}], np.uint64),
                                                        np.array([{len(records)}], np.uint64), 8, 8, threads)
            signal.setitimer(signal.ITIMER_REAL, 0)
            same = same and np.array_equal(offsets[0], ends) and np.array_equal(data[0][:ends[-1]], expected)
        finish(signals=len(handled) > 10, same=same)
    """)
    assert report == {"signals": True, "same": True, "wakeup_restored": True}


def test_reads_resumed_after_a_handler_keep_the_slices_already_read(level, tmp_path):
    # A signal every millisecond interrupts every 32 MiB slice: a read that started its item over after
    # each handler would only finish once the signals stop (after 200 of them).
    report = run_interrupt_case(level, tmp_path, """
        def tick(signum, frame):
            handled.append(signum)
            if len(handled) == 200:
                signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, tick)
        size = 64 << 20
        with open(path, "ab") as f:
            f.write(os.urandom(size - block))
        big = np.zeros(size, np.uint8)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        with open(path, "rb") as f:
            result = ravik.read_all_datasets(f.fileno(), [big], np.zeros(1, np.uint64), None, None, None,
                                             np.zeros(2, np.uint64), None, None, 8, 8, 1)
        under_signals = len(handled) < 200
        signal.setitimer(signal.ITIMER_REAL, 0)
        with open(path, "rb") as f:
            same = f.read() == big.tobytes()
        finish(result=list(map(list, result)), under_signals=under_signals, same=same)
    """)
    assert report == {"result": [[], []], "under_signals": True, "same": True, "wakeup_restored": True}


def test_off_the_main_thread_the_reads_complete(level, tmp_path):
    report = run_interrupt_case(level, tmp_path, """
        signal.signal(signal.SIGINT, lambda signum, frame: handled.append(signum))
        results = []
        worker = threading.Thread(target=lambda: results.append(long_read(40, 2)))
        worker.start()
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        worker.join()
        time.sleep(0.2)
        with open(path, "rb") as f:
            same = f.read() == out.tobytes()
        finish(result=list(map(list, results[0])), handled=handled, same=same)
    """)
    assert report == {"result": [[], []], "handled": [2], "same": True, "wakeup_restored": True}
