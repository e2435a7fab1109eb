// A test-only module: runs the shared logical-block loop on its own, so that its bookkeeping can be
// checked at block counts no module function reaches in a test.
#include "tamul/py/module.h"

#include <omp.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "tamul/py/section.h"
#include "tamul/sleeping_team.h"

namespace {

using namespace tamul::py;

// run_blocks(num_blocks) -> (calls, sum of block numbers): both exact when every block runs once.
constexpr auto run_blocks_sig = signature("run_blocks", "num_blocks");
PyObject* run_blocks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(run_blocks_sig, args, nargs, kwnames, [](uint32_t num_blocks) -> PyObject* {
        // One counter pair per physical thread (a cache line each), so billions of blocks stay cheap.
        struct alignas(64) Tally {
            uint64_t calls = 0, block_sum = 0;
        };
        std::vector<Tally> tallies(tamul::physical_thread_cap());
        tamul::FirstFailure failure;
        {
            tamul::py::ReleaseGil unlocked;
            tamul::run_blocks(num_blocks, failure, [&](uint32_t b) {
                Tally& tally = tallies[omp_get_thread_num()];
                ++tally.calls;
                tally.block_sum += b;
            });
        }
        uint64_t calls = 0, block_sum = 0;
        for (const Tally& tally : tallies) {
            calls += tally.calls;
            block_sum += tally.block_sum;
        }
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(calls),
                             static_cast<unsigned long long>(block_sum));
    });
}

// check_signals_twice() -> (first check ok, second check ok, the exception set after both): a SIGINT is
// made pending before each of two checks of one unlocked guard; the exception is returned, not raised.
constexpr auto check_signals_twice_sig = signature("check_signals_twice");
PyObject* check_signals_twice(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(check_signals_twice_sig, args, nargs, kwnames, []() -> PyObject* {
        bool first, second;
        {
            tamul::py::ReleaseGil unlocked;
            PyErr_SetInterruptEx(SIGINT);
            first = unlocked.check_signals();
            PyErr_SetInterruptEx(SIGINT);
            second = unlocked.check_signals();
        }
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        PyObject* result = Py_BuildValue("(OOO)", first ? Py_True : Py_False, second ? Py_True : Py_False,
                                         value != nullptr ? value : Py_None);
        Py_XDECREF(value);
        return result;
    });
}

// calling_thread_answers(team, num_blocks) -> (blocks on the calling thread, blocks on other threads,
// blocks where is_calling_thread() was wrong). team 0: an OpenMP team; 1: the sleeping team; 2: an
// OpenMP section started inside each block of a sleeping-team section (its own thread 0 is then a
// member of the outer section).
constexpr auto calling_thread_answers_sig = signature("calling_thread_answers", "team", "num_blocks");
PyObject* calling_thread_answers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(calling_thread_answers_sig, args, nargs, kwnames, [](uint32_t team, uint32_t num_blocks) -> PyObject* {
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<uint64_t> on_caller{0}, elsewhere{0}, wrong{0};
        const auto block = [&](uint32_t) {
            const bool is_caller = std::this_thread::get_id() == caller;
            ++(is_caller ? on_caller : elsewhere);
            if (tamul::is_calling_thread() != is_caller) ++wrong;
        };
        tamul::FirstFailure failure;
        {
            tamul::py::ReleaseGil unlocked;
            if (team == 0) {
                tamul::run_blocks(num_blocks, failure, block);
            } else if (team == 1) {
                tamul::run_blocks_sleeping(num_blocks, failure, block);
            } else {
                tamul::run_blocks_sleeping(num_blocks, failure, [&](uint32_t) {
                    tamul::run_blocks(num_blocks, failure, block);
                });
            }
        }
        if (tamul::is_calling_thread() != true) ++wrong;  // after the section, on the caller
        return Py_BuildValue("(KKK)", static_cast<unsigned long long>(on_caller.load()),
                             static_cast<unsigned long long>(elsewhere.load()),
                             static_cast<unsigned long long>(wrong.load()));
    });
}

PyMethodDef methods[] = {
    TAMUL_METHOD(calling_thread_answers, nullptr),
    TAMUL_METHOD(run_blocks, nullptr),
    TAMUL_METHOD(check_signals_twice, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = module_definition("parallel_probe",
    nullptr,
    methods);

}  // namespace

PyMODINIT_FUNC PyInit_parallel_probe(void) { return PyModule_Create(&module_def); }
