/*
 * Supplies std::expected, std::unexpected and their helper types, but only in a language mode past
 * C++20 whose library has not defined __cpp_lib_expected. A function returns either a plain value
 * or an unexpected, and both convert implicitly to the expected it declares. The general template
 * keeps value and error in a variant, index 0 for the value and 1 for the error; the void form
 * keeps only an optional error, where empty means success. Callers test has_value() before reading
 * either side, or call value(), which throws bad_expected_access when there is an error.
 */
#pragma once
// std::expected for clang < 19 with libstdc++ 12.
//
// libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L,
// which clang reports from version 19 on; clang 14 also lacks conditionally
// trivial special members, which that implementation needs. The fuzz build
// force-includes this header (-include) so that the engine code compiles
// unchanged with clang 14. It provides the subset the engine uses, built on
// std::variant and std::optional. Not used by the g++ build.

#include <version>

#if __cplusplus > 202002L && !defined(__cpp_lib_expected)

#include <concepts>
#include <exception>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    // The constraints keep this greedy template from taking another unexpected, which must go to
    // the copy or move constructor instead.
    template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
             !is_same_v<remove_cvref_t<Err>, in_place_t> &&
             is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
        : error_(std::forward<Err>(e)) {}

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

    template <class E2>
    friend constexpr bool operator==(const unexpected& a, const unexpected<E2>& b) {
        return a.error() == b.error();
    }

private:
    E error_;
};
// The constructor's own parameter does not reveal E, so this guide deduces it. Taking E by value
// makes a string literal decay: unexpected("bad") is an unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor stops a bare {} from turning into this tag and so choosing the
// error constructor by accident.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
public:
    explicit bad_expected_access(E e) : error_(std::move(e)) {}
    const char* what() const noexcept override {
        return "bad access to std::expected without expected value";
    }
    const E& error() const& noexcept { return error_; }

private:
    E error_;
};

namespace expected_shim {
// Lets the value constructor of expected refuse an unexpected. Without it, a T that can be built
// from nearly anything would store the error as a value.
template <class T>
inline constexpr bool isUnexpected = false;
template <class E>
inline constexpr bool isUnexpected<unexpected<E>> = true;
}  // namespace expected_shim

// The alternatives are reached by index and not by type, so T and E may be the same type.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}

    // U defaults to T so that a braced initializer works too. The constructor is implicit only
    // where U converts implicitly to T.
    template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> &&
             !expected_shim::isUnexpected<remove_cvref_t<U>> &&
             is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>)
        expected(U&& value)
        : v_(in_place_index<0>, std::forward<U>(value)) {}

    // G may differ from E: an unexpected<const char*> can fill an expected whose error is a
    // std::string.
    template <class G>
    requires is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
    requires is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args)
        : v_(in_place_index<0>, std::forward<Args>(args)...) {}
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args)
        : v_(in_place_index<1>, std::forward<Args>(args)...) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // std::get throws on the wrong alternative, and inside noexcept that ends the program, so
    // has_value() must be true before -> or * is used. The error() overloads likewise need it to
    // be false.
    constexpr const T* operator->() const noexcept { return &std::get<0>(v_); }
    constexpr T* operator->() noexcept { return &std::get<0>(v_); }
    constexpr const T& operator*() const& noexcept { return std::get<0>(v_); }
    constexpr T& operator*() & noexcept { return std::get<0>(v_); }
    constexpr T&& operator*() && noexcept { return std::get<0>(std::move(v_)); }

    constexpr const T& value() const& {
        if (!has_value()) throw bad_expected_access<E>(error());
        return **this;
    }
    constexpr T& value() & {
        if (!has_value()) throw bad_expected_access<E>(error());
        return **this;
    }
    // Moves the value out, but a thrown exception gets a copy of the error, because *this is an
    // lvalue inside the function.
    constexpr T&& value() && {
        if (!has_value()) throw bad_expected_access<E>(error());
        return std::move(**this);
    }
    constexpr const E& error() const& noexcept { return std::get<1>(v_); }
    constexpr E& error() & noexcept { return std::get<1>(v_); }
    constexpr E&& error() && noexcept { return std::get<1>(std::move(v_)); }

    // The fallback expression is evaluated by the caller even when a value is present. The result
    // is a new T, copied here and moved out in the rvalue overload.
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

    // A value never equals an error, even when T and E are the same type and hold equal contents.
    template <class T2, class E2>
    friend constexpr bool operator==(const expected& a, const expected<T2, E2>& b) {
        if (a.has_value() != b.has_value()) return false;
        return a.has_value() ? *a == *b : a.error() == b.error();
    }
    template <class E2>
    friend constexpr bool operator==(const expected& a, const unexpected<E2>& b) {
        return !a.has_value() && a.error() == b.error();
    }

private:
    variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    // Default construction leaves the error empty, which is success, so a void function can return
    // {}.
    constexpr expected() noexcept = default;
    template <class G>
    requires is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : error_(in_place, u.error()) {}
    template <class G>
    requires is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& u) : error_(in_place, std::move(u).error()) {}
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args)
        : error_(in_place, std::forward<Args>(args)...) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const {
        if (!has_value()) throw bad_expected_access<E>(error());
    }
    // Dereferences the optional unchecked: calling this on a success is undefined behaviour,
    // whereas the general template would terminate.
    constexpr const E& error() const& noexcept { return *error_; }
    constexpr E& error() & noexcept { return *error_; }
    constexpr E&& error() && noexcept { return std::move(*error_); }

    template <class E2>
    friend constexpr bool operator==(const expected& a, const expected<void, E2>& b) {
        if (a.has_value() != b.has_value()) return false;
        // Two successes are equal; the short circuit keeps error() from being read when there is
        // none.
        return a.has_value() || a.error() == b.error();
    }
    template <class E2>
    friend constexpr bool operator==(const expected& a, const unexpected<E2>& b) {
        return !a.has_value() && a.error() == b.error();
    }

private:
    optional<E> error_;
};

}  // namespace std

#endif  // !__cpp_lib_expected
