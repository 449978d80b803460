// Checks that a call throws a given exception type with a given text:
//   EXPECT_TRUE(throwsContaining<visa::Error>([&] { rm.open(name); }, {"GPIB", name}));
//   EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { read(path); }, path + ": line 3: ..."));
// Types listed after the first are subclasses that must not be the one thrown
// (a refusal reported as a time-out is a fault): throwsContaining<visa::Error, visa::TimeoutError>.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <typeinfo>
#include <vector>

// The general form: `accepts` says why a thrown text does not do, or returns "" when it does.
template <class E, class... Not, class F>
::testing::AssertionResult throwsWhere(F&& call, const std::function<std::string(const std::string&)>& accepts) {
    try {
        call();
    } catch (const E& e) {
        const std::string text = e.what();
        if ((... || (dynamic_cast<const Not*>(&e) != nullptr)))
            return ::testing::AssertionFailure() << "threw the excluded " << typeid(e).name() << ": " << text;
        const std::string why = accepts(text);
        if (!why.empty()) return ::testing::AssertionFailure() << "threw \"" << text << "\", " << why;
        return ::testing::AssertionSuccess() << "threw \"" << text << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "threw another type, " << typeid(e).name() << ": " << e.what();
    } catch (...) {
        return ::testing::AssertionFailure() << "threw something that is no std::exception";
    }
    return ::testing::AssertionFailure() << "threw nothing, expected " << typeid(E).name();
}

// Passes when call() throws an E (none of Not...) whose what() contains every one of `parts`.
template <class E, class... Not, class F>
::testing::AssertionResult throwsContaining(F&& call, std::initializer_list<std::string> parts) {
    const std::vector<std::string> wanted(parts);
    return throwsWhere<E, Not...>(std::forward<F>(call), [wanted](const std::string& text) {
        for (const auto& part : wanted)
            if (text.find(part) == std::string::npos) return "lacking \"" + part + "\"";
        return std::string();
    });
}

template <class E, class... Not, class F>
::testing::AssertionResult throwsContaining(F&& call, const std::string& part) {
    return throwsContaining<E, Not...>(std::forward<F>(call), {part});
}

// Passes when call() throws an E whose what() is `expected`, whole.
template <class E, class F>
::testing::AssertionResult throwsExactly(F&& call, const std::string& expected) {
    return throwsWhere<E>(std::forward<F>(call), [expected](const std::string& text) {
        return text == expected ? std::string() : "expected \"" + expected + "\"";
    });
}

// Passes when call() throws an E whose what() begins with `start` and contains every one of `parts`.
template <class E, class F>
::testing::AssertionResult throwsStartingWith(F&& call, const std::string& start,
                                              std::initializer_list<std::string> parts = {}) {
    const std::vector<std::string> wanted(parts);
    return throwsWhere<E>(std::forward<F>(call), [start, wanted](const std::string& text) {
        if (text.rfind(start, 0) != 0) return "not starting with \"" + start + "\"";
        for (const auto& part : wanted)
            if (text.find(part) == std::string::npos) return "lacking \"" + part + "\"";
        return std::string();
    });
}
