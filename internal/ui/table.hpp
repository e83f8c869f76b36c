// Inside the UI service: how positional JSON arguments become a method's
// typed parameters and its result becomes JSON, so that every method is one
// line of the table in service.cpp, bound to the service's own function or
// straight to a feature object's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::ui::detail {

using Fields = std::map<std::string, json::Value>;

inline std::string kindOf(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return "a text";
    case json::Value::value_t::boolean:
      return "a boolean";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return "a number";
    case json::Value::value_t::array:
      return "a list";
    case json::Value::value_t::object:
      return "a map";
    default:
      return "null";
  }
}

template <typename T>
struct Arg;

// null and a missing argument give the type's empty value, as the page's
// calls leave trailing arguments out.
template <>
struct Arg<std::string> {
  static constexpr std::string_view want = "a text";
  static bool from(const json::Value& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
};
template <>
struct Arg<bool> {
  static constexpr std::string_view want = "a boolean";
  static bool from(const json::Value& v, bool& out) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
};
template <>
struct Arg<int64_t> {
  static constexpr std::string_view want = "a whole number";
  static bool from(const json::Value& v, int64_t& out) {
    if (v.is_null()) return true;
    if (v.is_number_integer() || v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return true;
    }
    // JavaScript has one kind of number: 30.0 is 30, 2.5 is refused.
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    return false;
  }
};
template <>
struct Arg<std::vector<std::string>> {
  static constexpr std::string_view want = "a list of texts";
  static bool from(const json::Value& v, std::vector<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    for (const auto& e : v) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  }
};
template <>
struct Arg<Fields> {
  static constexpr std::string_view want = "a map";
  static bool from(const json::Value& v, Fields& out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = it.value();
    return true;
  }
};
// A field left out of a patch.
template <typename T>
struct Arg<std::optional<T>> {
  static constexpr std::string_view want = Arg<T>::want;
  static bool from(const json::Value& v, std::optional<T>& out) {
    if (v.is_null()) return true;
    T t{};
    if (!Arg<T>::from(v, t)) return false;
    out = std::move(t);
    return true;
  }
};

// ---- results ----
template <typename T>
json::Ordered toJson(const T& v);

template <typename T>
concept HasMemberToJson = requires(const T& t) {
  { t.ToJson() } -> std::convertible_to<json::Ordered>;
};
template <typename T>
concept HasFreeToJson = requires(const T& t) {
  { ToJson(t) } -> std::convertible_to<json::Ordered>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
json::Ordered toJson(const T& v) {
  if constexpr (std::is_same_v<T, json::Ordered>) {
    return v;
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return json::Ordered::parse(v.dump());
  } else if constexpr (IsVector<T>::value) {
    // Lists are never null, also when empty.
    json::Ordered a = json::Ordered::array();
    for (const auto& e : v) a.push_back(toJson(e));
    return a;
  } else if constexpr (IsOptional<T>::value) {
    return v ? toJson(*v) : json::Ordered(nullptr);
  } else if constexpr (HasMemberToJson<T>) {
    return v.ToJson();
  } else if constexpr (HasFreeToJson<T>) {
    return ToJson(v);
  } else {
    return json::Ordered(v);
  }
}

template <typename T>
struct ResultOf {
  static Result<json::Ordered> wrap(T&& v) { return toJson(v); }
};
template <>
struct ResultOf<Error> {
  static Result<json::Ordered> wrap(Error&& e) {
    if (e) return Fail(std::move(e));
    return json::Ordered(nullptr);
  }
};
template <typename T>
struct ResultOf<Result<T>> {
  static Result<json::Ordered> wrap(Result<T>&& r) {
    if (!r) return Fail(std::move(r.error()));
    return toJson(*r);
  }
};

// A member function's signature, with a leading context split off: the
// page's arguments are the rest.
template <typename M>
struct Sig;
template <typename O, typename R, typename... A>
struct Sig<R (O::*)(A...)> {
  using Obj = O;
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr bool TakesContext = false;
};
template <typename O, typename R, typename... A>
struct Sig<R (O::*)(A...) const> : Sig<R (O::*)(A...)> {};
template <typename O, typename R, typename... A>
struct Sig<R (O::*)(const Context&, A...)> : Sig<R (O::*)(A...)> {
  static constexpr bool TakesContext = true;
};
template <typename O, typename R, typename... A>
struct Sig<R (O::*)(const Context&, A...) const> : Sig<R (O::*)(const Context&, A...)> {};

// What an argument is held in while the call runs.
template <typename A>
using Stored =
    std::conditional_t<std::is_same_v<std::decay_t<A>, std::string_view>, std::string, std::decay_t<A>>;

// Calls (obj.*m)([ctx,] args...) with args converted from the JSON list.
template <typename S, typename O, typename M, size_t... I>
Result<json::Ordered> invoke(O& obj, M m, const Context& ctx, std::string_view name, const json::Value& args,
                             std::index_sequence<I...>) {
  using Args = typename S::Args;
  using R = typename S::Ret;
  static_assert(!std::is_reference_v<R>, "a method of the page answers with a value");
  std::tuple<Stored<std::tuple_element_t<I, Args>>...> values{};
  Error bad;
  [[maybe_unused]] auto one = [&]<size_t N>(std::integral_constant<size_t, N>) {
    using T = std::tuple_element_t<N, decltype(values)>;
    if (bad) return;
    static const json::Value null_value;
    const json::Value& v = N < args.size() ? args[N] : null_value;
    if (!Arg<T>::from(v, std::get<N>(values))) {
      bad = Errorf("%s: argument %d must be %s, not %s", name, N + 1, Arg<T>::want, kindOf(v));
    }
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  if (bad) return Fail(bad);
  auto call = [&]() -> R {
    if constexpr (S::TakesContext) {
      return (obj.*m)(ctx, std::get<I>(values)...);
    } else {
      (void)ctx;
      return (obj.*m)(std::get<I>(values)...);
    }
  };
  if constexpr (std::is_void_v<R>) {
    call();
    return json::Ordered(nullptr);
  } else {
    return ResultOf<std::remove_cv_t<R>>::wrap(call());
  }
}

template <typename Self>
struct Method {
  std::string_view Name;
  Duration Timeout{};  // zero: the method runs with the caller's context
  Result<json::Ordered> (*Call)(Self& self, const Context& ctx, std::string_view name,
                                const json::Value& args);
};

template <typename P>
struct MemberOf;
template <typename S, typename T>
struct MemberOf<T * S::*> {
  using Self = S;
};
template <typename S, typename T>
struct MemberOf<T* const S::*> : MemberOf<T * S::*> {};

// A method of the service itself: M takes the call's context first.
template <auto M>
constexpr auto bind(std::string_view name, Duration timeout = {}) {
  using S = Sig<decltype(M)>;
  using Self = typename S::Obj;
  return Method<Self>{name, timeout,
                      +[](Self& self, const Context& ctx, std::string_view n, const json::Value& args) {
                        return invoke<S>(self, M, ctx, n, args,
                                         std::make_index_sequence<std::tuple_size_v<typename S::Args>>{});
                      }};
}

// A method of a feature object the service holds (Obj points to it), called
// as it stands: with the call's context when it takes one first.
template <auto Obj, auto M>
constexpr auto bind(std::string_view name, Duration timeout = {}) {
  using S = Sig<decltype(M)>;
  using Self = typename MemberOf<decltype(Obj)>::Self;
  return Method<Self>{name, timeout,
                      +[](Self& self, const Context& ctx, std::string_view n, const json::Value& args) {
                        return invoke<S>(*(self.*Obj), M, ctx, n, args,
                                         std::make_index_sequence<std::tuple_size_v<typename S::Args>>{});
                      }};
}

}  // namespace tarnel::ui::detail
