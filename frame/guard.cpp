// The out-of-line part of a shortcut's guard: validating a class it has not
// seen at this version.
#include "frame.hpp"

namespace palvin {

bool Guard::revalidate(PyTypeObject* type) noexcept {
    if (type == failed_type_ && at(failed_version_, type)) return false;
    const bool passed = validate_(type);
    // Only a class with a tag can be remembered: one the interpreter cannot
    // tag (its tags ran out) is validated at every check.
    if (!PyUnstable_Type_AssignVersionTag(type)) return passed;
    if (passed) {
        passed_type_ = type;
        passed_version_ = type->tp_version_tag;
    } else {
        failed_type_ = type;
        failed_version_ = type->tp_version_tag;
    }
    return passed;
}

}  // namespace palvin
