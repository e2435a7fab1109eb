// Binding of bemtor's table by an importing module, while it initialises (the declarations are
// bemtor_api.h's).
#pragma once
#include <initializer_list>
#include <vector>

#include "bemtor_api.h"
#include "tamul/capi.h"

namespace tamul::bemtor {

// Binds the listed functions (every variant of a generic one) from the bemtor of this module's level.
inline bool bind(Table& table, std::initializer_list<Fn> wanted, const char* module_name = TAMUL_BEMTOR_MODULE) {
    // Linear search through the listed ids. The import order below follows the table, not this
    // list, and an id listed twice still yields one set of imports.
    auto is_wanted = [&](Fn f) {
        for (Fn w : wanted)
            if (w == f) return true;
        return false;
    };
    // Each entry carries the address of a slot in `table`. Functions that are not listed get no
    // entry, so their slots keep what they held: null in a fresh Table.
    std::vector<capi::Import> imports;
#define TAMUL_IMPORT_PLAIN(name, type)                                                                          \
    if (is_wanted(Fn::name)) imports.push_back({"", #name, capi::signature_of<name##_fn>::text(), &table.name});
// Variant k goes into slot k, counted along the type list by the comma fold, which runs left to
// right. The slot order must stay that of the list, because the typed calls look their slot up in
// the same list. Variant 0 of get_thread_offset has the index key
// "__vorn_fuse_0get_thread_offset".
#define TAMUL_IMPORT_GENERIC(name, type, list)                                                               \
    if (is_wanted(Fn::name)) {                                                                                \
        std::size_t k = 0;                                                                                    \
        [&]<class... Ts>(type_list<Ts...>) {                                                                  \
            ((imports.push_back({bracket_key<Ts>(#name), index_key(#name, k),                                 \
                                 capi::signature_of<name##_fn>::text(), &table.name[k]}),                     \
              ++k),                                                                                           \
             ...);                                                                                            \
        }(list{});                                                                                            \
    }
    TAMUL_BEMTOR_TABLE(TAMUL_IMPORT_PLAIN, TAMUL_IMPORT_GENERIC)
#undef TAMUL_IMPORT_PLAIN
#undef TAMUL_IMPORT_GENERIC
    return capi::bind(module_name, "__vorn_capi__", imports);
}

}  // namespace tamul::bemtor
