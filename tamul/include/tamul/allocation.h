// Failed allocations as the sections and the exception net recognise them. No Python here.
#pragma once
#include <new>
#include <stdexcept>

namespace tamul {

// Inside a catch handler, callable on any thread: true when the exception being handled is a failed
// allocation (std::bad_alloc and its std::bad_array_new_length, or std::length_error from a container
// grown past its largest size).
inline bool handling_allocation_failure() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const std::length_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tamul
