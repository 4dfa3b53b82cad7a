// greenlet discovery: its type and frame getter, read from the module table.

#include "greenlets.hpp"

#include "owners.hpp"

#include <cstring>

namespace kestravel {

namespace {

// The head of a greenlet object (greenlet.h): pimpl stays null until the
// greenlet's C++ part exists, which is after the collector tracks it.
struct GreenletHead {
    PyObject ob_base; // PyObject_HEAD
    PyObject *weakreflist;
    PyObject *dict;
    void *pimpl;
};

struct Greenlets {
    PyObject *module_name; // interned str, kept for the process
    PyObject *type_name;   // also the package's name
    PyObject *version_name;
    PyTypeObject *type; // greenlet.greenlet
    getter frame_of;    // its gr_frame getter: a new reference to the innermost frame, or None
    bool hides_suspended_frames;
};
Greenlets greenlets = {nullptr, nullptr, nullptr, nullptr, nullptr, false};

// Whether the greenlet package says it is older than `oldest`, or says nothing
// readable. Reads the version's characters in place: nothing is allocated.
bool greenlet_older_than(PyObject *modules, const long (&oldest)[3])
{
    PyObject *package = PyDict_GetItemWithError(modules, greenlets.type_name);
    PyObject *version = package != nullptr && PyModule_Check(package)
                            ? PyDict_GetItemWithError(PyModule_GetDict(package), greenlets.version_name)
                            : nullptr;
    if (version == nullptr || !PyUnicode_Check(version) || !PyUnicode_IS_ASCII(version)) {
        return true;
    }
    const char *text = static_cast<const char *>(PyUnicode_DATA(version)); // ends with a NUL
    long parts[3] = {0, 0, 0};
    for (long &part : parts) {
        for (; *text >= '0' && *text <= '9' && part < 100000; text++) {
            part = part * 10 + (*text - '0');
        }
        if (*text != '.') {
            break;
        }
        text++;
    }
    for (int i = 0; i < 3; i++) {
        if (parts[i] != oldest[i]) {
            return parts[i] < oldest[i];
        }
    }
    return false;
}

} // namespace

bool prepare_greenlet_lookups()
{
    if (greenlets.module_name != nullptr) {
        return true;
    }
    Ref module_name = Ref::take(PyUnicode_InternFromString("greenlet._greenlet"));
    Ref type_name = Ref::take(PyUnicode_InternFromString("greenlet"));
    Ref version_name = Ref::take(PyUnicode_InternFromString("__version__"));
    if (!module_name || !type_name || !version_name) {
        return false;
    }
    if (greenlets.module_name == nullptr) { // the allocations may have run this already
        greenlets.module_name = module_name.release();
        greenlets.type_name = type_name.release();
        greenlets.version_name = version_name.release();
    }
    return true;
}

void look_for_greenlet(PyInterpreterState *interp)
{
    PyObject *modules = compat::modules_of(interp);
    if (greenlets.type != nullptr || greenlets.module_name == nullptr || modules == nullptr ||
        !PyDict_CheckExact(modules)) {
        return;
    }
    PyObject *module = PyDict_GetItemWithError(modules, greenlets.module_name);
    PyObject *type = module != nullptr && PyModule_Check(module)
                         ? PyDict_GetItemWithError(PyModule_GetDict(module), greenlets.type_name)
                         : nullptr;
    if (type == nullptr || !PyType_Check(type)) {
        return;
    }
    auto *greenlet_type = reinterpret_cast<PyTypeObject *>(type);
    if (std::strcmp(greenlet_type->tp_name, "greenlet.greenlet") != 0 ||
        greenlet_type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(GreenletHead))) {
        return;
    }
    for (const PyGetSetDef *attribute = greenlet_type->tp_getset;
         attribute != nullptr && attribute->name != nullptr; attribute++) {
        if (std::strcmp(attribute->name, "gr_frame") == 0 && attribute->get != nullptr) {
            greenlets.frame_of = attribute->get;
            greenlets.type = greenlet_type;
            greenlets.hides_suspended_frames = compat::old_greenlet_cuts_suspended_chains &&
                                               greenlet_older_than(modules, compat::greenlet_exposing_chains);
        }
    }
}

bool greenlet_loaded()
{
    return greenlets.type != nullptr;
}

bool is_greenlet(PyObject *object)
{
    return Py_TYPE(object) == greenlets.type || PyType_IsSubtype(Py_TYPE(object), greenlets.type);
}

bool greenlet_shows_its_frames()
{
    if (greenlets.hides_suspended_frames) {
        PyErr_SetString(PyExc_RuntimeError,
                        "this greenlet hides the frames of suspended greenlets, "
                        "which may hold the constants: upgrade greenlet to 3.0.3 or later");
        return false;
    }
    return true;
}

// The getter only reads a field.
const _PyInterpreterFrame *suspended_greenlet_frame(PyObject *greenlet)
{
    if (reinterpret_cast<GreenletHead *>(greenlet)->pimpl == nullptr) {
        return nullptr;
    }
    PyObject *frame = greenlets.frame_of(greenlet, nullptr);
    if (frame == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const _PyInterpreterFrame *innermost =
        PyFrame_Check(frame) ? reinterpret_cast<PyFrameObject *>(frame)->f_frame : nullptr;
    // The running frame keeps its frame object: this is never the last reference.
    assert(frame == Py_None || Py_REFCNT(frame) > 1);
    Py_DECREF(frame);
    return innermost;
}

} // namespace kestravel
