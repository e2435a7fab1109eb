// A test-only module: runs the reader's exact-read loop against a scripted read call, so that its
// retries, waits, short reads and end-of-file handling can be observed, and exposes the share bounds.
#include "tamul/py/module.h"

#include <cerrno>
#include <vector>

#include "ravik/pread.h"

namespace {

using namespace tamul::py;

// Each read takes the next script entry: n > 0 delivers min(n, asked) bytes (byte i of the file is
// i mod 256), 0 is the end of the file, -e fails with errno e; past the script every read delivers all
// it is asked for. check_signals() reports an interrupt from the `interrupt_after`-th successful read on.
struct ScriptedPolicy {
    std::vector<long long> script;
    std::size_t next = 0;
    long long interrupt_after = -1;
    long long successes = 0;
    std::vector<std::pair<uint64_t, uint64_t>> calls;  // (offset, bytes asked)
    std::vector<uint32_t> waits;

    ssize_t read_at(void* buffer, std::size_t bytes, uint64_t offset) {
        calls.emplace_back(offset, bytes);
        long long step = next < script.size() ? script[next++] : static_cast<long long>(bytes);
        if (step < 0) {
            errno = static_cast<int>(-step);
            return -1;
        }
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(step), bytes);
        for (std::size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(offset + i);
        if (n > 0) ++successes;
        return static_cast<ssize_t>(n);
    }
    void wait_us(uint32_t microseconds) { waits.push_back(microseconds); }
    bool check_signals() { return !(interrupt_after >= 0 && successes >= interrupt_after); }
};

// pread_all_scripted(script, size, offset, interrupt_after) -> (error, data, calls, waits, complete)
constexpr auto pread_all_scripted_sig = signature("pread_all_scripted", "script", "size", "offset", "interrupt_after");
PyObject* pread_all_scripted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(pread_all_scripted_sig, args, nargs, kwnames,
        [](List script, uint64_t size, uint64_t offset, int64_t interrupt_after) -> PyObject* {
            ScriptedPolicy policy;
            for (Py_ssize_t i = 0; i < script.size(); ++i) {
                const long long step = PyLong_AsLongLong(script[i]);
                if (step == -1 && PyErr_Occurred()) return nullptr;
                policy.script.push_back(step);
            }
            policy.interrupt_after = interrupt_after;
            std::vector<uint8_t> buffer(size, 0);
            tamul::ravik::ErrorCell error{0};
            const bool complete = tamul::ravik::pread_all(policy, buffer.data(), size, offset, error);
            Ref calls(PyList_New(0));
            Ref waits(PyList_New(0));
            if (!calls || !waits) return nullptr;
            for (const auto& [at, bytes] : policy.calls) {
                Ref item(Py_BuildValue("(KK)", static_cast<unsigned long long>(at), static_cast<unsigned long long>(bytes)));
                if (!item || PyList_Append(calls.get(), item.get()) < 0) return nullptr;
            }
            for (uint32_t w : policy.waits) {
                Ref item(PyLong_FromUnsignedLong(w));
                if (!item || PyList_Append(waits.get(), item.get()) < 0) return nullptr;
            }
            return Py_BuildValue("(iy#OOO)", static_cast<int>(error.load()),
                                 buffer.empty() ? "" : reinterpret_cast<const char*>(buffer.data()),
                                 static_cast<Py_ssize_t>(buffer.size()), calls.get(), waits.get(),
                                 complete ? Py_True : Py_False);
        });
}

// share_bounds(t, n, T) -> (begin, end) of share t of n items among T.
constexpr auto share_bounds_sig = signature("share_bounds", "t", "n", "T");
PyObject* share_bounds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(share_bounds_sig, args, nargs, kwnames, [](uint32_t t, uint64_t n, uint32_t T) -> PyObject* {
        const tamul::ravik::Range r = tamul::ravik::share_of(t, n, T);
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(r.begin), static_cast<unsigned long long>(r.end));
    });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(pread_all_scripted, nullptr),
    TAMUL_METHOD(share_bounds, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("ravik_probe", nullptr, methods);

}  // namespace

PyMODINIT_FUNC PyInit_ravik_probe(void) { return PyModule_Create(&module_def); }
