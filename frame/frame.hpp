// The frame shared by palvin's three extension modules: owning references,
// load-time constants, the function type with its argument binding and checks,
// module-level name lookup, imports, class creation and the load slots.
//
// Each module is one source file that declares its functions as data
// (FunctionDef) and its load-time statements as one function; everything a
// Python module statement would get from the interpreter comes from here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

namespace palvin {

// An owning reference. Every object the frame or a module is responsible for
// lives in one of these, so each early return releases what it holds.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    static Ref borrow(PyObject* o) noexcept { return steal(Py_XNewRef(o)); }
    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

inline Ref steal(PyObject* o) noexcept { return Ref::steal(o); }
inline Ref borrow(PyObject* o) noexcept { return Ref::borrow(o); }

// A string constant of a module (a name or a text), made when the module
// loads. Names are interned so that attribute and keyword lookups usually
// succeed on identity. Constants live in static storage and are never
// released: not at process exit, when the interpreter is already gone, and
// not after a failed load, whose left-over functions may still use them.
class Name {
public:
    Name(const char* text, bool intern = true) noexcept;  // NOLINT: tables list names as plain texts
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    operator PyObject*() const noexcept { return obj_; }
    PyObject* get() const noexcept { return obj_; }

    static bool make_all();

private:
    const char* text_;
    bool intern_;
    PyObject* obj_ = nullptr;
    Name* next_;
};

// A user-facing text: made like a name, but not interned.
struct Text : Name {
    Text(const char* text) noexcept : Name(text, false) {}  // NOLINT: as Name
};

// The keyword names of a call made with keyword arguments only, as the tuple
// that vectorcall takes; made once, with the names.
class Keywords {
public:
    Keywords(std::initializer_list<const Name*> names) noexcept;
    Keywords(const Keywords&) = delete;
    Keywords& operator=(const Keywords&) = delete;

    operator PyObject*() const noexcept { return obj_; }

    // Makes every Name, then every Keywords tuple, that is not made yet.
    static bool make_all();

    static constexpr std::size_t capacity = 8;

private:
    const Name* names_[capacity] = {};
    std::size_t size_;
    PyObject* obj_ = nullptr;
    Keywords* next_;
};

// One line of a docstring table: the indentation and the text.
struct DocLine {
    int indent;
    const char* text;
};
using Doc = std::span<const DocLine>;
Ref docstring(Doc lines);

// What a parameter accepts. Exact-type checks refuse subclasses of the
// built-in type; instance checks accept subclasses of the class.
enum class Accept : std::uint8_t {
    any,
    truth,              // anything: the body receives its truth value, True or False
    str,                // exactly str
    str_or_none,        // exactly str, or None
    dict_or_none,       // exactly dict, or None
    exception,          // an instance of Exception
    exception_or_none,  // an instance of Exception, or None
};

// What a function's declared result promises, checked before it is returned.
enum class Returns : std::uint8_t { any, str, int_, exception };

// A parameter default: required, None, or a text.
struct Default {
    enum Kind : std::uint8_t { required, none, text } kind = required;
    const char* value = nullptr;
};
inline constexpr Default required{};
inline constexpr Default none{Default::none};
constexpr Default text(const char* value) { return {Default::text, value}; }

struct Param {
    const char* name;
    const char* annotation = nullptr;  // stored as written, never evaluated
    Default fallback = required;
    Accept accept = Accept::any;
};

Ref lookup(PyObject* globals, PyObject* name);

// The bound arguments of a call, in parameter order, all filled; `kwargs` is
// the dictionary of further keywords for a function that collects them (null
// when the caller gave none), `globals` the namespace of the function's module.
struct Args {
    PyObject* const* values;
    PyObject* kwargs;
    PyObject* globals;
    PyObject* operator[](std::size_t i) const noexcept { return values[i]; }
    // A module-level name, looked up now (see lookup below).
    Ref global(PyObject* name) const { return lookup(globals, name); }
};

// A function body: returns the result, or an empty Ref with an exception set.
using Body = Ref (*)(Args);

struct FunctionDef {
    const char* name;
    const char* qualname;
    Doc doc;  // empty: no docstring
    std::span<const Param> params;
    const char* varkw = nullptr;  // name of the **kwargs parameter, if any
    const char* varkw_annotation = nullptr;
    const char* returns = nullptr;  // return annotation, if any
    Returns check = Returns::any;
    Body body;
    std::span<const char* const> locals = {};  // further local names the code object reports
};

// The largest number of named parameters a function of the system has.
inline constexpr std::size_t max_params = 6;

// Everything that identifies one extension module to the frame.
struct ModuleDef {
    const char* name;    // definition name, e.g. "codes"
    const char* dotted;  // e.g. "palvin.codes"
    const char* source;  // e.g. "palvin/codes", reported by code objects and tracebacks
    bool (*statements)();  // the module's own statements, in order
};

// The import machinery's entry point for a module: PyModuleDef_Init of a
// definition whose create and exec slots run the frame's load steps.
PyObject* init_module(const ModuleDef& def);

// Where a `from ... import ...` reads from: the module name as written, its
// full dotted name (the module-table key) and the import level.
struct Source {
    const Name& written;
    const Name& dotted;
    int level;
};

// Services of the running module. There is one module per shared library,
// so these act on it without a handle.
PyObject* globals() noexcept;  // the module namespace (borrowed)

// A module-level name, looked up at the moment of use: module namespace, then
// builtins, never cached. The one-argument form reads the loading module's.
Ref lookup(PyObject* name);
// A name of the builtins module, for the statements that need one at load.
Ref builtin(PyObject* name);
bool bind(PyObject* name, const Ref& value);

// `from <source> import <names>` on behalf of the module whose namespace is
// `globals`: fills `out` with the names, in order.
bool import_from(PyObject* globals, const Source& source, std::span<const Name* const> names, Ref* out);
// The same, binding each name in the module namespace.
bool import_bind(const Source& source, std::initializer_list<const Name*> names);

Ref make_function(const FunctionDef& def);
// `wrapper(function)`, for the property and classmethod entries of a class.
Ref wrap(const Ref& wrapper, const FunctionDef& def);

// Class creation as a class statement does it: bases resolved through
// __mro_entries__, the most derived metaclass, its __prepare__, then the
// body's stores through the namespace's own item assignment.
class ClassBuilder {
public:
    // Steps up to the namespace with __module__, __qualname__, __doc__ (and
    // __orig_bases__ when the bases were rewritten). Empty on failure.
    bool begin(const Name& name, Ref declared_bases, Ref doc);
    bool store(PyObject* key, PyObject* value);
    bool store(PyObject* key, const Ref& value) { return value && store(key, value.get()); }
    bool store(const char* key, const Ref& value) {
        Ref name = steal(PyUnicode_InternFromString(key));
        return name && store(name.get(), value);
    }
    Ref finish();

private:
    PyObject* name_ = nullptr;
    Ref bases_;
    Ref meta_;
    Ref ns_;
};

// Checks shared by the modules' bodies: a value about to be returned (or
// bound to a variable declared with the type) must pass.
Ref check_result(Ref value, Returns check);

}  // namespace palvin
