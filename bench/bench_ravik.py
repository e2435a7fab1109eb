"""read_all_datasets against h5py and anndata: a CSR count matrix (data, indices, indptr) stored once
contiguous and once chunked in an h5py-written file in the page cache, and the same matrix written by
anndata as .h5ad (read whole with read_h5ad, against ravik reading its X and its obs and var names).
The reference is the machine's memory-copy bandwidth on all cores, measured in the same run.

Sizes are scaled to the shared machine: about 0.5 GB per layout (1 GB of HDF5 file, plus the .h5ad),
written under /tmp and deleted afterwards."""
import os
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import common

N_CELLS, N_GENES, DENSITY = 200_000, 20_000, 0.016
N_STRINGS = 1_000_000  # a variable-length string dataset (cell barcodes), about 30 MB of heap
CHUNK_ELEMENTS = 1 << 20  # 4 MiB chunks of data and indices


def plan(f, names):
    """What read_all_datasets needs for the datasets `names` of an open h5py file: contiguous datasets
    (file offset, destination) and chunks (file offset, size, destination address), destinations allocated
    and touched once."""
    fixed, chunks, outputs = [], [], {}
    for name in names:
        d = f[name]
        if d.chunks is None:
            out = np.ones(d.shape, d.dtype)
            fixed.append((d.id.get_offset(), out))
        else:
            whole = -(-d.size // d.chunks[0]) * d.chunks[0]
            buffer = np.ones(whole, d.dtype)
            out = buffer[:d.size]
            for i in range(d.id.get_num_chunks()):
                info = d.id.get_chunk_info(i)
                chunks.append((info.byte_offset, info.size, buffer.ctypes.data + info.chunk_offset[0] * d.dtype.itemsize))
        outputs[name] = out
    return fixed, chunks, outputs


def plan_fresh(f, names):
    """plan() with untouched destinations (np.empty), as the package allocates them."""
    fixed, chunks, outputs = [], [], {}
    for name in names:
        d = f[name]
        if d.chunks is None:
            outputs[name] = np.empty(d.shape, d.dtype)
            fixed.append((d.id.get_offset(), outputs[name]))
        else:
            buffer = np.empty(-(-d.size // d.chunks[0]) * d.chunks[0], d.dtype)
            outputs[name] = buffer[:d.size]
            for i in range(d.id.get_num_chunks()):
                info = d.id.get_chunk_info(i)
                chunks.append((info.byte_offset, info.size, buffer.ctypes.data + info.chunk_offset[0] * d.dtype.itemsize))
    return fixed, chunks, outputs


def call_reader(ravik, fd, fixed, chunks, vlen, threads):
    u64 = lambda values: np.array(list(values), dtype=np.uint64)  # noqa: E731
    boundaries = u64(len(chunks) * t // threads for t in range(threads + 1))
    return ravik.read_all_datasets(fd, [a for _, a in fixed], u64(o for o, _ in fixed), u64(c[0] for c in chunks),
                                   u64(c[1] for c in chunks), u64(c[2] for c in chunks), boundaries,
                                   u64(v[0] for v in vlen), u64(v[1] for v in vlen), 8, 8, threads)


def copy_seconds(nbytes, threads):
    """Median time of one parallel copy of nbytes between two touched buffers (NumPy releases the lock)."""
    src = np.ones(nbytes, np.uint8)
    dst = np.zeros(nbytes, np.uint8)
    step = -(-nbytes // threads)
    parts = [(dst[i:i + step], src[i:i + step]) for i in range(0, nbytes, step)]
    with ThreadPoolExecutor(threads) as pool:
        return common.median_time(lambda: list(pool.map(lambda p: np.copyto(*p), parts)))


def run():
    import anndata
    import h5py
    import scipy.sparse as sp

    ravik = common.mod("ravik")
    threads = common.all_cores()
    data, indices, indptr = common.random_counts_csr(N_CELLS, N_GENES, DENSITY)
    parts = {"data": data, "indices": indices, "indptr": indptr.astype(np.int64)}
    sizes = f"{N_CELLS}x{N_GENES} nnz={data.size / 1e6:.0f}M"
    ok = True
    with tempfile.TemporaryDirectory(dir="/tmp", prefix="bench_ravik_") as tmp:
        path = os.path.join(tmp, "counts.h5")
        with h5py.File(path, "w") as f:
            for name, a in parts.items():
                f.create_dataset(f"contiguous/{name}", data=a)
                f.create_dataset(f"chunked/{name}", data=a, chunks=(min(CHUNK_ELEMENTS, a.size),))
            barcodes = [f"{'ACGT'[i % 4] * (i % 7)}cell_{i}-1" for i in range(N_STRINGS)]
            f.create_dataset("barcodes", data=np.array(barcodes, dtype=object), dtype=h5py.string_dtype())
        h5ad = os.path.join(tmp, "counts.h5ad")
        X = sp.csr_matrix((data, indices, indptr), shape=(N_CELLS, N_GENES))
        import pandas as pd
        adata = anndata.AnnData(X, obs=pd.DataFrame(index=[f"cell_{i}" for i in range(N_CELLS)]),
                                var=pd.DataFrame(index=[f"gene_{i}" for i in range(N_GENES)]))
        adata.write_h5ad(h5ad)
        del adata, X
        for p in (path, h5ad):  # into the page cache
            with open(p, "rb") as f:
                while f.read(1 << 26):
                    pass

        nbytes = sum(a.nbytes for a in parts.values())
        copy = copy_seconds(nbytes, threads)
        print(f"{'memory copy (NumPy, all cores)':<38} {nbytes / 1e9:6.2f} GB  {copy * 1e3:8.2f} ms "
              f"({nbytes / copy / 1e9:5.1f} GB/s)", flush=True)

        with h5py.File(path, "r") as f, open(path, "rb") as raw:
            for layout in ("contiguous", "chunked"):
                names = [f"{layout}/{n}" for n in parts]
                fixed, chunks, outputs = plan(f, names)

                def same_as_stored(arrays):
                    return all(np.array_equal(arrays[f"{layout}/{n}"], a) for n, a in parts.items())

                # Into destinations that are already touched: the read alone, against h5py's read_direct.
                targets = {name: np.ones_like(out) for name, out in outputs.items()}
                theirs = common.median_time(lambda: [f[n].read_direct(targets[n]) for n in names], repeats=3)
                theirs_same = same_as_stored(targets)
                del targets
                for t in sorted({1, 4, threads}):
                    for out in outputs.values():
                        out[:1] = 0  # the check below sees fresh reads
                    ours = common.median_time(lambda: call_reader(ravik, raw.fileno(), fixed, chunks, [], t))
                    agree = same_as_stored(outputs) and theirs_same
                    ok &= agree
                    common.report(f"read_all_datasets {layout}", sizes, t, ours, theirs, agree, peer="h5py read_direct")
                    print(f"{'':<38} {nbytes / ours / 1e9:5.1f} GB/s = {copy / ours:4.2f}x memory copy", flush=True)

                # With fresh destinations, as a caller reads a matrix: np.empty and the read, against h5py's
                # dataset[()].
                def ours_fresh():
                    fresh_fixed, fresh_chunks, fresh = plan_fresh(f, names)
                    call_reader(ravik, raw.fileno(), fresh_fixed, fresh_chunks, [], threads)
                    return fresh

                ours = common.median_time(ours_fresh, repeats=3)
                theirs = common.median_time(lambda: [f[n][()] for n in names], repeats=3)
                agree = same_as_stored(ours_fresh()) and same_as_stored({n: f[n][()] for n in names})
                ok &= agree
                common.report(f"read_all_datasets {layout} + np.empty", sizes, threads, ours, theirs, agree,
                              peer="h5py [()]")
                del fixed, chunks, outputs

            d = f["barcodes"]
            vlen = [(d.id.get_offset(), d.size)]

            def ours_strings():
                offsets, data = call_reader(ravik, raw.fileno(), [], [], vlen, threads)
                return offsets[0], data[0]

            ours = common.median_time(ours_strings, repeats=3)
            theirs = common.median_time(lambda: d[()], repeats=3)
            offsets, data = ours_strings()
            expected = "".join(barcodes).encode()
            agree = (data[:offsets[-1]].tobytes() == expected
                     and np.array_equal(np.diff(offsets), [len(b) for b in barcodes]))
            ok &= agree
            common.report("read_all_datasets strings", f"{N_STRINGS} strings", threads, ours, theirs, agree,
                          peer="h5py [()]")
            del barcodes, expected

        # A small batch (a few thousand values and 300 names) at all cores: the cost of one call itself.
        small = os.path.join(tmp, "small.h5")
        names_small = [f"cell_{i}-1" for i in range(300)]
        with h5py.File(small, "w") as f:
            f["x"] = np.arange(3000, dtype=np.float32)
            f.create_dataset("names", data=np.array(names_small, dtype=object), dtype=h5py.string_dtype())
        with h5py.File(small, "r") as f, open(small, "rb") as raw:
            fixed, chunks, outputs = plan(f, ["x"])
            vlen = [(f["names"].id.get_offset(), 300)]
            ours = common.median_time(lambda: call_reader(ravik, raw.fileno(), fixed, chunks, vlen, threads), repeats=50)
            theirs = common.median_time(lambda: (f["x"][()], f["names"][()]), repeats=50)
            offsets, strings = call_reader(ravik, raw.fileno(), fixed, chunks, vlen, threads)
            got = [bytes(strings[0][offsets[0][i]:offsets[0][i + 1]]).decode() for i in range(300)]
            agree = np.array_equal(outputs["x"], f["x"][()]) and got == names_small == [
                s.decode() for s in f["names"][()]]
        ok &= agree
        common.report("read_all_datasets small batch", "3000 floats + 300 names", threads, ours, theirs, agree,
                      peer="h5py [()]")

        with h5py.File(h5ad, "r") as f, open(h5ad, "rb") as raw:
            fixed, chunks, outputs = plan(f, ["X/data", "X/indices", "X/indptr"])
            vlen = [(f[n].id.get_offset(), f[n].size) for n in ("obs/_index", "var/_index")]

            def ours_call():
                return call_reader(ravik, raw.fileno(), fixed, chunks, vlen, threads)

            ours = common.median_time(ours_call, repeats=3)
            offsets, strings = ours_call()
        theirs = common.median_time(lambda: anndata.read_h5ad(h5ad), repeats=3)
        back = anndata.read_h5ad(h5ad)
        names = [[bytes(b[o[i]:o[i + 1]]).decode() for i in range(o.size - 1)] for o, b in zip(offsets, strings)]
        agree = (all(np.array_equal(outputs[f"X/{n}"], getattr(back.X, n)) for n in ("data", "indices", "indptr"))
                 and names[0] == list(back.obs_names) and names[1] == list(back.var_names))
        ok &= agree
        common.report("read_all_datasets .h5ad X + names", sizes, threads, ours, theirs, agree, peer="read_h5ad")
    return ok


if __name__ == "__main__":
    run()
