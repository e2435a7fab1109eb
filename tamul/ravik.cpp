// ravik: the package's bulk reader of HDF5 files. One call reads every dataset of a batch at offsets the
// caller resolved from the file's metadata: contiguous datasets into NumPy arrays, chunks (as stored)
// to caller-supplied addresses, and variable-length string datasets, whose strings it assembles from the
// file's global heap collections into new offsets and bytes arrays.
#include "tamul/py/module.h"
// NumPy's native interface, for the arrays the call creates.
#include <numpy/arrayobject.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "ravik/pread.h"
#include "ravik/strings.h"
#include "tamul/fork_handler.h"
#include "tamul/interrupt.h"
#include "tamul/noinit.h"
#include "tamul/py/section.h"
#include "tamul/sleeping_team.h"

namespace tamul::ravik {
namespace {

using namespace tamul::py;

// The reader's policy for the worker threads: pread of the caller's descriptor, usleep and the guard's
// poll. No file has bytes at offsets beyond off_t's range (addresses read from a damaged file can lie
// there): a read there meets the end of the file rather than the platform's refusal of the offset.
struct Policy {
    int fd;
    InterruptGuard& guard;
    ssize_t read_at(void* buffer, std::size_t bytes, uint64_t offset) {
        constexpr uint64_t max_offset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
        if (offset >= max_offset) return 0;
        bytes = static_cast<std::size_t>(std::min<uint64_t>(bytes, max_offset - offset));
        return ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
    }
    void wait_us(uint32_t microseconds) { ::usleep(microseconds); }
    bool check_signals() { return !guard.poll(); }
};

// Raises the read failure recorded in `error`, if any (lock held). Returns true when one was raised.
bool raise_read_error(const ErrorCell& error) {
    const int32_t code = error.load(std::memory_order_acquire);
    if (code == 0) return false;
    if (code == unexpected_eof) {
        PyErr_SetString(PyExc_EOFError, "pread() reached unexpected EOF");
        return true;
    }
    Ref os(PyImport_ImportModule("os"));
    if (!os) return true;
    Ref text(PyObject_CallMethod(os.get(), "strerror", "i", static_cast<int>(code)));
    if (!text) return true;
    Ref message(PyUnicode_FromFormat("pread() failed: %U", text.get()));
    if (message) PyErr_SetObject(PyExc_OSError, message.get());
    return true;
}

// Where one thread stands in an I/O section: the number of its items it has finished and the bytes of
// the first unfinished one already read, kept across runs of the section so that a run after an
// interrupt resumes where the thread stopped (a thread stops at its first unfinished item). Resuming
// within an item lets every run make progress, however often the signals come.
struct Progress {
    uint64_t finished = 0;
    uint64_t partial = 0;
};
struct Cursor {
    Progress& progress;
    uint64_t position = 0;
    // Steps to the thread's next item; true when that item is still to be done.
    bool next() { return position++ >= progress.finished; }
    void done() { progress = {position, 0}; }
    uint64_t& partial() { return progress.partial; }
};

// How much work a section has, in bytes copied: a read call or a string counts as a fixed number of
// bytes besides the bytes it moves. A section starts one thread per thread_work bytes, at most
// num_threads: a thread costs about as much to start as that much copying, so a small call runs on the
// calling thread whatever num_threads is (the shares, and so the results, do not change).
inline constexpr uint64_t thread_work = uint64_t{1} << 20;
inline constexpr uint64_t read_call_work = uint64_t{16} << 10;
inline constexpr uint64_t string_work = 16;
inline uint64_t add_work(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
inline uint64_t times_work(uint64_t count, uint64_t each) {
    uint64_t product;
    return __builtin_mul_overflow(count, each, &product) ? UINT64_MAX : product;
}

// The shared state of one call's sections.
struct Call {
    Policy policy;
    ErrorCell error{0};
    uint32_t num_threads;
    uint32_t length_size;
    uint32_t offset_size;

    // After each item: a thread leaves its section once any thread was interrupted or failed.
    bool stopped() const { return policy.guard.interrupted() || error.load(std::memory_order_acquire) != 0; }
    // True when all `size` bytes were read.
    bool read(uint8_t* buffer, uint64_t size, uint64_t offset) { return pread_all(policy, buffer, size, offset, error); }
    // The same for the cursor's current item, continuing after the bytes an earlier run read.
    bool read(uint8_t* buffer, uint64_t size, uint64_t offset, Cursor& cursor) {
        return pread_all(policy, buffer, size, offset, error, cursor.partial());
    }

    // Runs block(t) for every thread t of the team, without the interpreter lock. The team's threads
    // sleep while they wait: the sections alternate with serial steps (the sort, the array creation)
    // during which spinning threads would slow the calling thread down on a loaded machine.
    template <class Block>
    void section(uint64_t work, Block&& block) {
        FirstFailure failure;  // the blocks allocate nothing
        const uint32_t threads = static_cast<uint32_t>(std::min<uint64_t>(num_threads, work / thread_work + 1));
        ReleaseGil unlocked;
        run_blocks_sleeping(num_threads, failure, block, threads);
    }

    // Runs block(t, cursor) for every thread t without the lock, then, with the lock held, settles how
    // the section ended. An interrupt runs the interpreter's signal handlers, which consumes the signal
    // (so it does not fire again in the caller's except block): their exception, normally
    // KeyboardInterrupt, is raised; when every handler returned, the section runs again, each thread
    // resuming at its first unfinished item (items only rewrite the same bytes). Otherwise a recorded read
    // failure is raised. Returns false with the exception set. A section without items (work 0) starts
    // no team.
    template <class Block>
    bool io_section(uint64_t work, Block&& block) {
        if (work == 0) return true;
        std::vector<Progress> progress(num_threads);
        for (;;) {
            section(work, [&](uint32_t t) {
                Cursor cursor{progress[t]};
                block(t, cursor);
            });
            if (policy.guard.interrupted()) {
                if (!policy.guard.check_signals()) return false;
                if (error.load(std::memory_order_acquire) == 0) continue;
            }
            return !raise_read_error(error);
        }
    }
};

// ---- destinations of contiguous datasets ---------------------------------------------------------------

// A list item's memory, taken as one writable contiguous block for the whole call (the view holds a
// reference to the array and keeps it from being resized). The bytes land in memory order.
class Destination {
public:
    Destination() = default;
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    Destination(Destination&& other) noexcept : view_(other.view_), owned_(std::exchange(other.owned_, false)) {}
    ~Destination() {
        if (owned_) PyBuffer_Release(&view_);
    }

    // None has no nbytes (AttributeError); other non-arrays cannot be converted; arrays of objects,
    // read-only and non-contiguous arrays are refused with the binding layer's texts.
    bool acquire(PyObject* borrowed) {
        const Ref item_ref = Ref::borrow(borrowed);  // a list item, which other code may drop meanwhile
        PyObject* item = item_ref.get();
        if (item == Py_None) {
            Ref nbytes(PyObject_GetAttrString(item, "nbytes"));
            return false;
        }
        if (!PyArray_Check(item)) return fail_cannot_convert(item, PyArray_Type.tp_name);
        PyArrayObject* array = reinterpret_cast<PyArrayObject*>(item);
        PyArray_Descr* dtype = PyArray_DESCR(array);
        if (PyDataType_REFCHK(dtype)) return fail_dtype("plain data", ElementType{}, "O");
        // The buffer interface has no element type for datetimes and timedeltas, also where they are
        // fields of records: their memory is taken through a view of it as 64-bit integers, and records
        // through a view as opaque items of their size (the same bytes, shape, strides and writability).
        Ref exporter = Ref::borrow(item);
        if (dtype->type_num == NPY_DATETIME || dtype->type_num == NPY_TIMEDELTA) {
            exporter = Ref(PyObject_CallMethod(item, "view", "s", "<i8"));
            if (!exporter) return false;
        } else if (PyDataType_HASFIELDS(dtype)) {
            char opaque[32];
            std::snprintf(opaque, sizeof opaque, "V%lld", static_cast<long long>(PyArray_ITEMSIZE(array)));
            exporter = Ref(PyObject_CallMethod(item, "view", "s", opaque));
            if (!exporter) return false;
        }
        if (PyObject_GetBuffer(exporter.get(), &view_, PyBUF_RECORDS_RO) < 0) return false;
        owned_ = true;
        if (view_.readonly) {
            PyErr_SetString(PyExc_ValueError, "buffer source array is read-only");
            return false;
        }
        if (!PyBuffer_IsContiguous(&view_, 'A')) {  // one block, in C or Fortran order
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
            return false;
        }
        return true;
    }
    uint8_t* data() const { return static_cast<uint8_t*>(view_.buf); }
    uint64_t bytes() const { return static_cast<uint64_t>(view_.len); }

private:
    Py_buffer view_{};
    bool owned_ = false;
};

// ---- variable-length string datasets ------------------------------------------------------------------

// Everything the call keeps for one variable-length dataset of n strings.
struct VlenDataset {
    uint64_t num_strings = 0;
    uint64_t file_offset = 0;
    noinit_vector<uint8_t> raw_references;
    noinit_vector<uint64_t> addresses;
    noinit_vector<uint32_t> object_indices;
    noinit_vector<uint32_t> sorted_orders;
    // Per referenced collection (distinct address, ascending; address 0, the strings without data,
    // first when present): its size field, its start in `collections`, and the sorted positions
    // group_boundaries[j] .. group_boundaries[j + 1] of its strings.
    std::vector<uint64_t> unique_addresses;
    std::vector<uint64_t> group_boundaries;
    noinit_vector<uint64_t> collection_sizes;
    noinit_vector<uint64_t> collection_offsets;
    uint64_t collections_total = 0;
    noinit_vector<uint8_t> collections;  // every referenced collection, whole, back to back
    noinit_vector<uint64_t> string_positions;  // in `collections`
    int64_t* offsets = nullptr;  // the result arrays' data
    uint8_t* bytes = nullptr;

    uint64_t num_collections() const { return unique_addresses.size(); }
};

// Reads this thread's records of a reference table and decodes them, unless the read failed or the
// call was interrupted. True when they are decoded.
bool read_references(Call& call, VlenDataset& d, Range records, Cursor& cursor) {
    const uint32_t ref_size = reference_size(call.offset_size);
    if (!call.read(d.raw_references.data() + records.begin * ref_size, records.size() * ref_size,
                   d.file_offset + records.begin * ref_size, cursor) ||
        call.stopped())
        return false;
    decode_references(d.raw_references.data(), call.offset_size, records.begin, records.end, d.addresses.data(),
                      d.object_indices.data());
    return true;
}

// Orders the strings by address and groups them by collection; the sorted addresses are gathered in
// parallel from parallel_gather_strings strings on.
void group_by_collection(Call& call, VlenDataset& d, noinit_vector<uint64_t>& sorted_addresses) {
    const uint64_t n = d.num_strings;
    for (uint64_t s = 0; s < n; ++s) d.sorted_orders[s] = static_cast<uint32_t>(s);
    std::sort(d.sorted_orders.begin(), d.sorted_orders.end(), AddressCompare{d.addresses.data()});
    sorted_addresses.resize(n);
    const auto gather = [&](Range r) {
        for (uint64_t p = r.begin; p < r.end; ++p) sorted_addresses[p] = d.addresses[d.sorted_orders[p]];
    };
    if (n < parallel_gather_strings)
        gather({0, n});
    else
        call.section(times_work(n, sizeof(uint64_t)), [&](uint32_t t) { gather(share_of(t, n, call.num_threads)); });
    d.unique_addresses.assign(1, sorted_addresses[0]);
    d.group_boundaries.assign(1, 0);
    for (uint64_t p = 1; p < n; ++p) {
        if (sorted_addresses[p] != sorted_addresses[p - 1]) {
            d.unique_addresses.push_back(sorted_addresses[p]);
            d.group_boundaries.push_back(p);
        }
    }
    d.group_boundaries.push_back(n);
    d.collection_sizes.resize(d.num_collections());
    d.collection_offsets.resize(d.num_collections());
    d.addresses = {};  // no longer needed once grouped
}

// The size of the file behind fd when it is a regular file, else the largest offset.
uint64_t readable_limit(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    return std::numeric_limits<uint64_t>::max();
}

// Lays out each dataset's collection buffer from the size fields just read. A collection that would
// end past the end of the file is the end-of-file error its read would meet, reported before its buffer
// is allocated; sizes whose sum does not fit 64 bits cannot be valid, nor can a dataset's collections
// that are longer together than the file (they are disjoint blocks of it; overlapping size fields would
// otherwise demand a multiple of the file's length). False with the error set.
bool lay_out_collections(std::vector<VlenDataset>& datasets, int fd) {
    const uint64_t limit = readable_limit(fd);
    for (VlenDataset& d : datasets) {
        uint64_t total = 0;
        for (uint64_t j = 0; j < d.num_collections(); ++j) {
            const uint64_t size = d.collection_sizes[j];
            if (size != 0 && (d.unique_addresses[j] > limit || size > limit - d.unique_addresses[j])) {
                PyErr_SetString(PyExc_EOFError, "pread() reached unexpected EOF");
                return false;
            }
            d.collection_offsets[j] = total;
            if (__builtin_add_overflow(total, size, &total) || total > static_cast<uint64_t>(INT64_MAX)) {
                PyErr_SetString(PyExc_ValueError, "corrupt global heap: collection sizes overflow");
                return false;
            }
        }
        if (total > limit) {
            PyErr_SetString(PyExc_ValueError, "corrupt global heap: collections longer than the file");
            return false;
        }
        d.collections_total = total;
    }
    return true;
}

// Collection parse section, thread t: reads its share of each dataset's collections whole, parses each
// and resolves the collection's strings at once, in its own row of the lookup.
void parse_collections(Call& call, std::vector<VlenDataset>& datasets, const ObjectLookup& row, uint32_t t,
                       Cursor& cursor) {
    for (VlenDataset& d : datasets) {
        const Range share = share_of(t, d.num_collections(), call.num_threads);
        for (uint64_t j = share.begin; j < share.end; ++j) {
            if (!cursor.next()) continue;
            const uint64_t size = d.collection_sizes[j];
            if (size == 0) {  // no data (address 0) or an empty size field: its strings stay empty
                cursor.done();
                continue;
            }
            const uint64_t start = d.collection_offsets[j];
            if (!call.read(d.collections.data() + start, size, d.unique_addresses[j], cursor) || call.stopped()) return;
            resolve_collection(d.collections.data(), start, start + size, call.length_size, d.sorted_orders.data(),
                               d.group_boundaries[j], d.group_boundaries[j + 1], d.object_indices.data(), row,
                               d.offsets, d.string_positions.data());
            cursor.done();
        }
    }
}

// Drops the reference tables (decoded by now) and groups every dataset's strings by collection.
void group_strings(Call& call, std::vector<VlenDataset>& datasets) {
    noinit_vector<uint64_t> sorted_addresses;  // scratch of the grouping, shared by the datasets
    for (VlenDataset& d : datasets) {
        d.raw_references = {};
        if (d.num_strings != 0) group_by_collection(call, d, sorted_addresses);
    }
}

struct StringTotals {
    uint64_t collections = 0;
    uint64_t strings = 0;
};

StringTotals count_totals(const std::vector<VlenDataset>& datasets) {
    StringTotals totals;
    for (const VlenDataset& d : datasets) {
        totals.collections += d.num_collections();
        totals.strings += d.num_strings;
    }
    return totals;
}

// Collection size section, thread t: reads the size field of its share of each dataset's collections
// into collection_sizes; address 0 (the strings without data) has size 0.
void read_collection_sizes(Call& call, std::vector<VlenDataset>& datasets, uint32_t t, Cursor& cursor) {
    for (VlenDataset& d : datasets) {
        const Range share = share_of(t, d.num_collections(), call.num_threads);
        for (uint64_t j = share.begin; j < share.end; ++j) {
            if (!cursor.next()) continue;
            uint64_t& size = d.collection_sizes[j];
            size = 0;  // zeroed and read whole in every run: it is at most 8 bytes
            const uint64_t address = d.unique_addresses[j];
            if (address > std::numeric_limits<uint64_t>::max() - 8)  // its size field lies past any file
                call.error.exchange(unexpected_eof, std::memory_order_acq_rel);
            else if (address == 0 || call.read(reinterpret_cast<uint8_t*>(&size), call.length_size, address + 8))
                cursor.done();
            if (call.stopped()) return;
        }
    }
}

// Creates every dataset's offsets array, zeroed (the parse writes the string lengths into it), and
// sizes its string positions and collection buffer. False with the error set.
bool make_offsets_arrays(std::vector<VlenDataset>& datasets, std::vector<Ref>& offsets_arrays) {
    offsets_arrays.reserve(datasets.size());
    for (VlenDataset& d : datasets) {
        npy_intp length = static_cast<npy_intp>(d.num_strings + 1);
        Ref offsets(PyArray_ZEROS(1, &length, NPY_INT64, 0));
        if (!offsets) return false;
        d.offsets = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(offsets.get())));
        d.string_positions.resize(d.num_strings);
        d.collections.resize(d.collections_total);
        offsets_arrays.push_back(std::move(offsets));
    }
    return true;
}

// Reads every collection whole and resolves its strings, each thread in its own row of the object
// lookup; the lookup is freed on return. False with the error set.
bool parse_all_collections(Call& call, std::vector<VlenDataset>& datasets, uint64_t max_object_index,
                           uint64_t num_collections) {
    const uint32_t T = call.num_threads;
    const uint64_t stride = object_lookup_stride(max_object_index);
    std::vector<uint64_t> object_offset_lookup(uint64_t{T} * stride, 0);
    std::vector<uint64_t> object_length_lookup(uint64_t{T} * stride, 0);
    uint64_t parse_work = times_work(num_collections, read_call_work);
    for (const VlenDataset& d : datasets) parse_work = add_work(parse_work, d.collections_total);
    return call.io_section(parse_work, [&](uint32_t t, Cursor& cursor) {
        const ObjectLookup row{object_offset_lookup.data() + t * stride, object_length_lookup.data() + t * stride,
                               stride};
        parse_collections(call, datasets, row, t, cursor);
    });
}

// Sums every dataset's string lengths into offsets and creates its bytes array. The bytes array holds
// the dataset's collections (as lay_out_collections places them), and more when strings share heap
// objects, so that every string fits. False with the error set.
bool make_bytes_arrays(std::vector<VlenDataset>& datasets, std::vector<Ref>& bytes_arrays) {
    bytes_arrays.reserve(datasets.size());
    for (VlenDataset& d : datasets) {
        if (!running_sums(d.offsets, d.num_strings)) {
            PyErr_SetString(PyExc_ValueError, "corrupt global heap: total string length overflows");
            return false;
        }
        npy_intp length = static_cast<npy_intp>(std::max<uint64_t>(d.collections_total, d.offsets[d.num_strings]));
        Ref bytes(PyArray_EMPTY(1, &length, NPY_UINT8, 0));
        if (!bytes) return false;
        d.bytes = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(bytes.get())));
        bytes_arrays.push_back(std::move(bytes));
    }
    return true;
}

// Copies every dataset's strings into its bytes array, thread t its share of each dataset's strings.
void copy_all_strings(Call& call, std::vector<VlenDataset>& datasets, uint64_t num_strings) {
    if (num_strings == 0) return;
    uint64_t copy_work = times_work(num_strings, string_work);
    for (const VlenDataset& d : datasets) copy_work = add_work(copy_work, static_cast<uint64_t>(d.offsets[d.num_strings]));
    call.section(copy_work, [&](uint32_t t) {
        for (VlenDataset& d : datasets) {
            const Range share = share_of(t, d.num_strings, call.num_threads);
            copy_strings(d.collections.data(), d.string_positions.data(), d.offsets, share.begin, share.end, d.bytes);
        }
    });
}

bool append_results(const std::vector<Ref>& offsets_arrays, const std::vector<Ref>& bytes_arrays,
                    PyObject* offsets_list, PyObject* bytes_list) {
    for (std::size_t d = 0; d < offsets_arrays.size(); ++d) {
        if (PyList_Append(offsets_list, offsets_arrays[d].get()) < 0 ||
            PyList_Append(bytes_list, bytes_arrays[d].get()) < 0)
            return false;
    }
    return true;
}

// Assembles every dataset's strings (the reference tables are read and decoded) and appends its
// offsets and bytes arrays to the two result lists. False with the error set.
bool assemble_strings(Call& call, std::vector<VlenDataset>& datasets, PyObject* offsets_list, PyObject* bytes_list) {
    uint64_t max_object_index = 0;
    for (const VlenDataset& d : datasets)
        max_object_index = std::max(max_object_index, largest_object_index(d.object_indices.data(), d.num_strings));
    group_strings(call, datasets);
    const StringTotals totals = count_totals(datasets);
    const bool sized = call.io_section(times_work(totals.collections, read_call_work), [&](uint32_t t, Cursor& cursor) {
        read_collection_sizes(call, datasets, t, cursor);
    });
    if (!sized || !lay_out_collections(datasets, call.policy.fd)) return false;

    std::vector<Ref> offsets_arrays, bytes_arrays;
    if (!make_offsets_arrays(datasets, offsets_arrays) ||
        !parse_all_collections(call, datasets, max_object_index, totals.collections) ||
        !make_bytes_arrays(datasets, bytes_arrays))
        return false;
    copy_all_strings(call, datasets, totals.strings);
    return append_results(offsets_arrays, bytes_arrays, offsets_list, bytes_list);
}

// ---- the bulk read ------------------------------------------------------------------------------------

struct Batch {
    std::vector<Destination> fixed;
    const uint64_t* fixed_file_offsets;
    const uint64_t* chunk_file_offsets;
    const uint64_t* chunk_byte_sizes;
    const uint64_t* chunk_destinations;
    const uint64_t* chunk_thread_boundaries;
    std::vector<VlenDataset> vlen;
    std::vector<uint32_t> large_vlen_indices;  // at least parallel_gather_strings strings: split by records
    std::vector<uint32_t> small_vlen_indices;  // 1 .. 9999 strings: read whole, dealt out by position
};

// Bulk read section, thread t: its byte share of every contiguous dataset, its run of chunks, its
// records of every large reference table, its share of the small tables. Leaves after the first item
// that finds the call interrupted or failed.
void bulk_read(Call& call, Batch& batch, uint32_t t, Cursor& cursor) {
    const uint32_t T = call.num_threads;
    for (std::size_t i = 0; i < batch.fixed.size(); ++i) {
        if (cursor.next()) {
            const Range bytes = share_of(t, batch.fixed[i].bytes(), T);
            if (call.read(batch.fixed[i].data() + bytes.begin, bytes.size(), batch.fixed_file_offsets[i] + bytes.begin,
                          cursor))
                cursor.done();
        }
        if (call.stopped()) return;
    }
    for (uint64_t j = batch.chunk_thread_boundaries[t]; j < batch.chunk_thread_boundaries[t + 1]; ++j) {
        if (cursor.next() && call.read(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(batch.chunk_destinations[j])),
                                       batch.chunk_byte_sizes[j], batch.chunk_file_offsets[j], cursor))
            cursor.done();
        if (call.stopped()) return;
    }
    for (uint32_t d : batch.large_vlen_indices) {
        VlenDataset& dataset = batch.vlen[d];
        if (cursor.next() && read_references(call, dataset, share_of(t, dataset.num_strings, T), cursor)) cursor.done();
        if (call.stopped()) return;
    }
    const Range mine = share_of(t, batch.small_vlen_indices.size(), T);
    for (uint64_t p = mine.begin; p < mine.end; ++p) {
        VlenDataset& dataset = batch.vlen[batch.small_vlen_indices[p]];
        if (cursor.next() && read_references(call, dataset, {0, dataset.num_strings}, cursor)) cursor.done();
        if (call.stopped()) return;
    }
}

// The work of the bulk read section: 0 when it has no item.
uint64_t bulk_work(const Batch& batch, uint32_t num_threads, uint32_t offset_size) {
    uint64_t work = times_work(batch.fixed.size(), read_call_work);
    for (const Destination& d : batch.fixed) work = add_work(work, d.bytes());
    for (uint64_t j = batch.chunk_thread_boundaries[0]; j < batch.chunk_thread_boundaries[num_threads]; ++j)
        work = add_work(work, add_work(read_call_work, batch.chunk_byte_sizes[j]));
    for (const VlenDataset& d : batch.vlen)
        if (d.num_strings != 0)
            work = add_work(work, add_work(read_call_work, times_work(d.num_strings, reference_size(offset_size))));
    return work;
}

using Offsets = Array<uint64_t, 1, optional>;

// Takes the destination of each of the `count` contiguous datasets from the caller's list (None while
// datasets are given has no item 0). False with the error set.
bool take_destinations(PyObject* arrays, uint64_t count, Batch& batch) {
    if (count == 0) return true;
    if (arrays == Py_None) return fail_none_subscript();
    batch.fixed.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        if (i >= static_cast<uint64_t>(PyList_GET_SIZE(arrays))) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return false;
        }
        if (!batch.fixed[i].acquire(PyList_GET_ITEM(arrays, i))) return false;
    }
    return true;
}

// Sizes the reference table and decoded records of every variable-length dataset and deals the datasets
// with strings out to the large and small lists. False with the error set.
bool size_reference_tables(const Offsets& file_offsets, const Offsets& num_strings, uint32_t offset_size,
                           Batch& batch) {
    const uint32_t ref_size = reference_size(offset_size);
    batch.vlen.resize(file_offsets.size());
    for (uint64_t d = 0; d < file_offsets.size(); ++d) {
        VlenDataset& dataset = batch.vlen[d];
        const uint64_t n = num_strings[d];
        if (n > std::numeric_limits<uint32_t>::max()) {  // strings are numbered in 32 bits
            PyErr_SetString(PyExc_ValueError, "a variable-length dataset has more than 4,294,967,295 strings");
            return false;
        }
        dataset.num_strings = n;
        dataset.file_offset = file_offsets[d];
        if (n == 0) continue;
        dataset.raw_references.resize(n * ref_size);
        dataset.addresses.resize(n);
        dataset.object_indices.resize(n);
        dataset.sorted_orders.resize(n);
        (n >= parallel_gather_strings ? batch.large_vlen_indices : batch.small_vlen_indices)
            .push_back(static_cast<uint32_t>(d));
    }
    return true;
}

constexpr auto read_all_datasets_sig = signature(
    "read_all_datasets", "fd", "large_fixed_arrays", "large_fixed_file_offsets", "chunk_file_offsets",
    "chunk_byte_sizes", "chunk_destinations", "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings",
    "length_size", "offset_size", "num_threads");

PyObject* read_all_datasets(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(read_all_datasets_sig, args, nargs, kwnames,
        [](int32_t fd, Object large_fixed_arrays, Offsets large_fixed_file_offsets, Offsets chunk_file_offsets,
           Offsets chunk_byte_sizes, Offsets chunk_destinations, Offsets chunk_thread_boundaries,
           Offsets vlen_file_offsets, Offsets vlen_num_strings, uint32_t length_size, uint32_t offset_size,
           uint32_t num_threads) -> PyObject* {
            PyObject* arrays = large_fixed_arrays.object;
            if (arrays != Py_None && !PyList_CheckExact(arrays))
                return fail_type("large_fixed_arrays", "list", arrays), nullptr;
            // Every section divides its work by num_threads; fields wider than 8 bytes do not fit the
            // 64-bit values they are read into.
            if (num_threads == 0) {
                PyErr_SetString(PyExc_ValueError, "num_threads must be at least 1");
                return nullptr;
            }
            if (length_size > max_field_bytes || offset_size > max_field_bytes) {
                PyErr_SetString(PyExc_ValueError, length_size > max_field_bytes ? "length_size must be at most 8"
                                                                                : "offset_size must be at most 8");
                return nullptr;
            }

            Batch batch;
            if (!take_destinations(arrays, large_fixed_file_offsets.size(), batch)) return nullptr;
            batch.fixed_file_offsets = large_fixed_file_offsets.data();
            batch.chunk_file_offsets = chunk_file_offsets.data();
            batch.chunk_byte_sizes = chunk_byte_sizes.data();
            batch.chunk_destinations = chunk_destinations.data();
            batch.chunk_thread_boundaries = chunk_thread_boundaries.data();
            if (!size_reference_tables(vlen_file_offsets, vlen_num_strings, offset_size, batch)) return nullptr;

            InterruptGuard guard;
            if (!guard.ok()) return nullptr;
            Call call{{fd, guard}, {0}, num_threads, length_size, offset_size};
            if (!call.io_section(bulk_work(batch, num_threads, offset_size),
                                 [&](uint32_t t, Cursor& cursor) { bulk_read(call, batch, t, cursor); }))
                return nullptr;

            Ref offsets_list(PyList_New(0));
            Ref bytes_list(PyList_New(0));
            if (!offsets_list || !bytes_list) return nullptr;
            if (!assemble_strings(call, batch.vlen, offsets_list.get(), bytes_list.get())) return nullptr;
            return PyTuple_Pack(2, offsets_list.get(), bytes_list.get());
        });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(read_all_datasets,
                 "Reads contiguous datasets, chunks and variable-length string datasets of an open HDF5 file in\n"
                 "parallel; returns (offsets arrays, bytes arrays) of the string datasets."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("ravik",
    "Parallel raw reads of HDF5 datasets at caller-resolved offsets, and assembly of variable-length\n"
    "string datasets from the file's global heap.",
    methods);

}  // namespace
}  // namespace tamul::ravik

PyMODINIT_FUNC PyInit_ravik(void) {
    if (!tamul::release_openmp_threads_before_fork()) return nullptr;
    // What the reader's interrupt guard and error messages use, loaded once so that a broken
    // interpreter fails here rather than in the middle of a read.
    for (const char* name : {"threading", "signal", "socket"}) {
        PyObject* used = PyImport_ImportModule(name);
        if (used == nullptr) return nullptr;
        Py_DECREF(used);
    }
    if (_import_array() < 0) return nullptr;
    return PyModule_Create(&tamul::ravik::module_def);
}
