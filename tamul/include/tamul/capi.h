// Publishing and binding of native function tables: a module attribute holding a dictionary of
// capsules, each the address of one function named by its signature text.
#pragma once
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tamul/capi_types.h"
#include "tamul/py/errors.h"

namespace tamul::capi {

// Stores a capsule of `address` named `signature` under `key`; the signature text must outlive the
// capsule. Returns false with the Python error set.
inline bool publish(PyObject* table, const char* key, void* address, const char* signature) {
    PyObject* capsule = PyCapsule_New(address, signature, nullptr);
    if (capsule == nullptr) return false;
    const int rc = PyDict_SetItemString(table, key, capsule);
    Py_DECREF(capsule);
    return rc == 0;
}

// The table attribute of `module`, reused when present, else created empty and set.
inline PyObject* table_of(PyObject* module, const char* attribute) {
    PyObject* table = PyObject_GetAttrString(module, attribute);
    if (table != nullptr) return table;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    table = PyDict_New();
    if (table == nullptr) return nullptr;
    if (PyObject_SetAttrString(module, attribute, table) < 0) {
        Py_DECREF(table);
        return nullptr;
    }
    return table;
}

// One function (or one element-type variant) an importer wants from a table.
struct Import {
    std::string optional_key;  // looked up first and tolerated when absent ("" when there is none)
    std::string required_key;  // looked up when still unbound; must exist
    const char* signature;     // the capsule name expected, compared byte for byte
    void* target;              // where the address goes: a function pointer of the right type
    bool bound = false;
};

namespace detail {

inline void store_address(Import& import, void* address) {
    static_assert(sizeof(void*) == sizeof(void (*)()));
    std::memcpy(import.target, &address, sizeof address);
    import.bound = true;
}

// 1 bound, 0 absent, -1 error (wrong signature or lookup failure).
inline int try_bind(PyObject* table, const char* module_name, const std::string& key, Import& import) {
    PyObject* capsule = PyDict_GetItemString(table, key.c_str());  // borrowed
    if (capsule == nullptr) return 0;
    const char* name = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
    if (name == nullptr || std::strcmp(name, import.signature) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", module_name, key.c_str(), import.signature, name ? name : "");
        return -1;
    }
    void* address = PyCapsule_GetPointer(capsule, name);
    if (address == nullptr) return -1;
    store_address(import, address);
    return 1;
}

inline PyObject* import_table(const char* module_name, const char* attribute, std::string& reported_name) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) return nullptr;
    const char* name = PyModule_GetName(module);
    reported_name = name ? name : module_name;
    PyErr_Clear();
    PyObject* table = PyObject_GetAttrString(module, attribute);
    Py_DECREF(module);
    if (table != nullptr && !PyDict_Check(table)) {
        Py_DECREF(table);
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a dictionary", module_name, attribute);
        return nullptr;
    }
    return table;
}

}  // namespace detail

// The binding procedure: import the exporter, first pass over the optional keys (absent ones left
// unbound), import again, second pass over the required keys of everything still unbound. The first
// failure sets its exception and returns false; the importer keeps only the addresses.
inline bool bind(const char* module_name, const char* attribute, std::vector<Import>& imports) {
    std::string reported;
    PyObject* table = detail::import_table(module_name, attribute, reported);
    if (table == nullptr) return false;
    for (Import& import : imports) {
        if (import.optional_key.empty()) continue;
        if (detail::try_bind(table, reported.c_str(), import.optional_key, import) < 0) {
            Py_DECREF(table);
            return false;
        }
    }
    Py_DECREF(table);
    table = detail::import_table(module_name, attribute, reported);
    if (table == nullptr) return false;
    for (Import& import : imports) {
        if (import.bound) continue;
        const int rc = detail::try_bind(table, reported.c_str(), import.required_key, import);
        if (rc == 0)
            PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", reported.c_str(),
                         "function", import.required_key.c_str());
        if (rc <= 0) {
            Py_DECREF(table);
            return false;
        }
    }
    Py_DECREF(table);
    return true;
}

// A published function behind the exception net: `Netted<&f, "f">::entry` has f's signature and lets no
// C++ exception out, as its callers (other modules, without Python in between) cannot catch one. A
// failure goes to the interpreter's hook for unraisable exceptions under the function's name, and the
// result is then a zero value (the output undefined), as for every helper without an error return.
template <auto Function, py::FunctionName Name>
struct Netted;
template <class R, class... A, R (*Function)(A...), py::FunctionName Name>
struct Netted<Function, Name> {
    static R entry(A... args) {
        try {
            return Function(args...);
        } catch (...) {
            py::report_current_exception_unraisable(Name.text);
            if constexpr (!std::is_void_v<R>) return R{};
        }
    }
};

}  // namespace tamul::capi
