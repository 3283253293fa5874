// The frame shared by palvin's three extension modules: owning references,
// load-time constants, the function type with its argument binding and checks,
// module-level name lookup, imports, class creation and the load slots.
//
// Each module is one source file that declares its functions as data
// (FunctionDef) and its load-time statements as one function; everything a
// Python module statement would get from the interpreter comes from here.
//
// State per shared library: each of the three modules is its own shared
// library with its own copy of the frame, so everything the frame keeps at
// namespace scope (the constants, the module's state in module.cpp, the
// shortcuts' guards and records, the class of direct construction, the count
// of running calls on each thread) is that module's alone. The one thing the
// three share is the function type, which the first to load enters in the
// module table and the others find there.
//
// One error style throughout: every step that can fail is checked at once,
// and a failure returns immediately with the exception set, calling nothing
// more into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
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

// `obj.name`. The generic attribute read, which most types have, is called
// directly: PyObject_GetAttr would call the same function, and that already
// gives a missing attribute's AttributeError its name and object.
inline Ref attribute(PyObject* obj, PyObject* name) {
    if (Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr) return steal(PyObject_GenericGetAttr(obj, name));
    return steal(PyObject_GetAttr(obj, name));
}

// ---- constants ------------------------------------------------------------------

// A string constant of a module (a name or a text), made when the module
// loads. Constants live in static storage and are never released: not at
// process exit, when the interpreter is already gone, and not after a failed
// load, whose left-over functions may still use them.
//
// Constants register themselves when the shared library is loaded, so they
// may only be declared at namespace scope (or as members of namespace-scope
// tables): one constructed after the first module initialisation began, such
// as a local or a function's static, stops the process with a message.
class Constant {
public:
    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;

    operator PyObject*() const noexcept { return obj_; }
    PyObject* get() const noexcept { return obj_; }

    // Makes every constant that is not made yet.
    static bool make_all();

protected:
    Constant(const char* text, bool intern) noexcept;

private:
    const char* text_;
    bool intern_;
    PyObject* obj_ = nullptr;
    Constant* next_;
};

// A name: interned, so that attribute and keyword lookups usually succeed
// on identity.
struct Name : Constant {
    Name(const char* text) noexcept : Constant(text, true) {}  // NOLINT: tables list names as plain texts
};

// A user-facing text: not interned.
struct Text : Constant {
    Text(const char* text) noexcept : Constant(text, false) {}  // NOLINT: as Name
};

// The keyword names of a call made with keyword arguments only, as the tuple
// that vectorcall takes; made with the names. Declared at namespace scope, as
// names are.
class Keywords {
public:
    static constexpr std::size_t capacity = 8;

    template <class... N>
        requires(std::same_as<N, Name> && ...)
    explicit Keywords(const N&... names) noexcept : names_{&names...}, size_(sizeof...(N)) {
        static_assert(sizeof...(N) <= capacity, "more keywords than a Keywords tuple holds");
        enlist();
    }
    Keywords(const Keywords&) = delete;
    Keywords& operator=(const Keywords&) = delete;
    static void* operator new(std::size_t) = delete;

    operator PyObject*() const noexcept { return obj_; }

    // Makes every constant, then every Keywords tuple, that is not made yet.
    static bool make_all();

private:
    void enlist() noexcept;

    const Name* names_[capacity] = {};
    std::size_t size_;
    PyObject* obj_ = nullptr;
    Keywords* next_ = nullptr;
};

// A name of the builtins module that the module's statements use while they
// run, fetched once per load before they start. Declared at namespace scope.
class Builtin {
public:
    Builtin(const char* name) noexcept : name_(name) {}  // NOLINT: as Name
    Builtin(const Builtin&) = delete;
    Builtin& operator=(const Builtin&) = delete;

    PyObject* get() const noexcept { return value_; }
    bool fetch(PyObject* builtins);
    void forget() noexcept { Py_CLEAR(value_); }

private:
    Name name_;
    PyObject* value_ = nullptr;
};

// One line of a docstring table: the indentation and the text.
struct DocLine {
    int indent;
    const char* text;
};
using Doc = std::span<const DocLine>;
Ref docstring(Doc lines);

// ---- functions --------------------------------------------------------------------

// What a parameter accepts. Exact-type checks refuse subclasses of the
// built-in type; instance checks accept subclasses of the class. A parameter
// whose default is None accepts None as well: the default says so, once.
enum class Accept : std::uint8_t {
    any,
    truth,      // anything: the body receives its truth value, True or False
    str,        // exactly str
    dict,       // exactly dict
    exception,  // an instance of Exception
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

// The largest number of named parameters a function of the system has: the
// binding buffer's size.
inline constexpr std::size_t max_params = 6;

// What a call hands its body: the bound arguments in parameter order, all
// filled; the dictionary of further keywords for a function that collects
// them (null when the caller gave none); the namespace of the function's
// module. Returns a new reference, or null with an exception set.
using Run = PyObject* (*)(PyObject* const* values, PyObject* kwargs, PyObject* globals);

Ref lookup(PyObject* globals, PyObject* name);

// A fixed-size string usable as a template argument: the name of a parameter.
template <std::size_t N>
struct ParamName {
    char text[N];
    consteval ParamName(const char (&s)[N]) {  // NOLINT: written as a literal
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The arguments of a body, named by its parameter table `P`: `a.get<"msg">()`
// is the bound `msg`, and a name the table lacks does not compile.
template <const auto& P>
class Args {
    static_assert(std::size(P) <= max_params, "a function with more parameters than the binding buffer holds");

public:
    Args(PyObject* const* values, PyObject* kwargs, PyObject* globals) noexcept
        : values_(values), kwargs_(kwargs), globals_(globals) {}

    template <ParamName name>
    PyObject* get() const noexcept {
        constexpr std::size_t i = index<name>();
        static_assert(i < std::size(P), "no parameter of that name");
        return values_[i];
    }
    PyObject* kwargs() const noexcept { return kwargs_; }
    PyObject* globals() const noexcept { return globals_; }
    // A module-level name, looked up now (see lookup below).
    Ref global(PyObject* name) const { return lookup(globals_, name); }

private:
    template <ParamName name>
    static consteval std::size_t index() {
        for (std::size_t i = 0; i < std::size(P); ++i) {
            if (std::string_view(P[i].name) == name.view()) return i;
        }
        return std::size(P);  // none: refused by get
    }

    PyObject* const* values_;
    PyObject* kwargs_;
    PyObject* globals_;
};

// A function body with its parameter table: `body<f>` for a function
// `Ref f(Args<table>)`. The table comes with the body's own type, so the two
// cannot be declared apart.
struct Body {
    std::span<const Param> params;
    Run run;
};

template <auto F>
struct BodyOf;
template <const auto& P, Ref (*F)(Args<P>)>
struct BodyOf<F> {
    static PyObject* run(PyObject* const* values, PyObject* kwargs, PyObject* globals) {
        return F(Args<P>(values, kwargs, globals)).release();
    }
    static constexpr Body value{P, run};
};
template <auto F>
inline constexpr Body body = BodyOf<F>::value;

struct FunctionDef {
    const char* name;
    const char* qualname;
    Doc doc;  // empty: no docstring
    Body body;
    const char* varkw = nullptr;  // name of the **kwargs parameter, if any
    const char* varkw_annotation = nullptr;
    const char* return_annotation = nullptr;  // as written, never evaluated
    Returns check = Returns::any;  // the check the result passes before it is returned
    std::span<const char* const> locals = {};  // further local names the code object reports
};

// ---- modules ----------------------------------------------------------------------

// Everything that identifies one extension module to the frame.
struct ModuleDef {
    const char* name;    // definition name, e.g. "codes"
    const char* dotted;  // e.g. "palvin.codes"
    const char* source;  // e.g. "palvin/codes", reported by code objects and tracebacks
    std::span<Builtin* const> builtins;  // fetched before the statements run
    // Every function the module makes, in groups (a single function, or a
    // class's table of members); their code objects are made before the
    // statements run.
    std::span<const std::span<const FunctionDef>> functions;
    bool (*statements)();  // the module's own statements, in order
};
constexpr std::span<const FunctionDef> one(const FunctionDef& def) { return {&def, 1}; }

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

// A module-level name, looked up at the moment of use: module namespace, then
// builtins, never cached. The one-argument form reads the loading module's.
Ref lookup(PyObject* name);
bool bind(PyObject* name, const Ref& value);

// `from <source> import <name>` on behalf of the module whose namespace is
// `globals`, as a function body imports into a local name.
Ref import_name(PyObject* globals, const Source& source, const Name& name);

// `from <source> import <names>` at module level: binds each name in the
// module namespace, in order.
bool import_names(const Source& source, std::span<const Name* const> names, std::span<Ref> values);
template <class... N>
    requires(std::same_as<N, Name> && ...)
bool import_bind(const Source& source, const N&... names) {
    const Name* wanted[] = {&names...};
    std::array<Ref, sizeof...(N)> values;
    return import_names(source, wanted, values);
}

Ref make_function(const FunctionDef& def);
// `wrapper(function)`, for the property and classmethod entries of a class.
Ref wrap(PyObject* wrapper, const FunctionDef& def);

// Class creation as a class statement does it: bases resolved through
// __mro_entries__, the most derived metaclass, its __prepare__, then the
// body's stores through the namespace's own item assignment.
class ClassBuilder {
public:
    // Steps up to the namespace with __module__, __qualname__, __doc__ (and
    // __orig_bases__ when the bases were rewritten).
    bool begin(const Name& name, PyObject* declared_bases, Doc doc);
    bool store(PyObject* key, PyObject* value);
    bool store(PyObject* key, const Ref& value) { return value && store(key, value.get()); }
    // A member named by a text of the module's tables, stored under the interned name.
    bool store(const char* key, const Ref& value) {
        if (!value) return false;
        Ref name = steal(PyUnicode_InternFromString(key));
        return name && store(name.get(), value.get());
    }
    Ref finish();

private:
    PyObject* name_ = nullptr;
    Ref bases_;
    Ref meta_;
    Ref ns_;
};

// Calls of `cls` go straight to its constructor, a function made by the
// frame, while the class still is what it was made as (see function.cpp). A
// class of another metaclass, or whose __init__ the frame did not make, keeps
// the ordinary call.
bool construct_directly(PyObject* cls);

// ---- shortcuts --------------------------------------------------------------------

// A shortcut skips what the interpreter would look up and run, and stays
// right only while the classes it relies on are as they were. The interpreter
// gives a class a new version tag whenever an attribute of it or of a base is
// assigned or deleted (or its bases change), and tags are never reused, so a
// class at an unchanged tag needs no second look; that is how the interpreter
// validates its own specialisations. A Guard is one such check: its validate
// function says whether a class fits the shortcut, and the outcome, passed or
// failed, is remembered for that class at that version. Validate functions
// only read: they run no code of the caller's and never raise.
//
// Declared at namespace scope; each shared library has its own guards.
class Guard {
public:
    using Validate = bool (*)(PyTypeObject* type);
    constexpr explicit Guard(Validate validate) noexcept : validate_(validate) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Whether the shortcut holds for `type`, validated at most once per version.
    bool holds(PyTypeObject* type) noexcept {
        if (type == passed_type_ && at(passed_version_, type)) [[likely]] return true;
        return revalidate(type);
    }
    // What the validation compares against has changed: validate again.
    void forget() noexcept {
        passed_type_ = failed_type_ = nullptr;
        passed_version_ = failed_version_ = 0;
    }

private:
    // A class without a version tag has 0, which names no version.
    static bool at(unsigned int version, PyTypeObject* type) noexcept {
        return version != 0 && type->tp_version_tag == version;
    }
    bool revalidate(PyTypeObject* type) noexcept;

    Validate validate_;
    // Compared by identity only; with the tag, never mistaken for a later
    // class at the same address.
    PyTypeObject* passed_type_ = nullptr;
    unsigned int passed_version_ = 0;
    PyTypeObject* failed_type_ = nullptr;
    unsigned int failed_version_ = 0;
};

// Checks shared by the modules' bodies: a value about to be returned (or
// bound to a variable declared with the type) must pass.
Ref check_result(Ref value, Returns check);

// `obj.value`, read from the member's `_value_` while `value` is still the
// enumeration's own property (see enum_value.cpp); anything else takes the
// ordinary attribute read. `watch` records that property from a class the
// enumeration machinery made, once per load.
namespace enum_value {
bool watch(PyObject* enum_class);
Ref read(PyObject* obj);
}  // namespace enum_value

}  // namespace palvin
