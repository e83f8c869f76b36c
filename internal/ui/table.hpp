// Inside the UI service: how positional JSON arguments become a method's
// typed parameters and its result becomes JSON, so that every method is one
// line of the table in methods.cpp.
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

// Calls (self.*m)(ctx, args...) with args converted from the JSON list.
template <typename Self, typename R, typename... A, size_t... I>
Result<json::Ordered> invoke(Self& self, R (Self::*m)(const Context&, A...), const Context& ctx,
                             std::string_view name, const json::Value& args, std::index_sequence<I...>) {
  std::tuple<std::decay_t<A>...> values{};
  Error bad;
  [[maybe_unused]] auto one = [&]<size_t N>(std::integral_constant<size_t, N>) {
    using T = std::tuple_element_t<N, std::tuple<std::decay_t<A>...>>;
    if (bad) return;
    static const json::Value null_value;
    const json::Value& v = N < args.size() ? args[N] : null_value;
    if (!Arg<T>::from(v, std::get<N>(values))) {
      bad = Errorf("%s: argument %d must be %s, not %s", name, N + 1, Arg<T>::want, kindOf(v));
    }
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  if (bad) return Fail(bad);
  if constexpr (std::is_void_v<R>) {
    (self.*m)(ctx, std::get<I>(values)...);
    return json::Ordered(nullptr);
  } else {
    return ResultOf<R>::wrap((self.*m)(ctx, std::get<I>(values)...));
  }
}

template <typename Self>
struct Method {
  std::string_view Name;
  Duration Timeout{};  // zero: the method runs with the caller's context
  Result<json::Ordered> (*Call)(Self& self, const Context& ctx, std::string_view name,
                                const json::Value& args);
};

template <auto M, typename Self, typename R, typename... A>
constexpr auto adapter(R (Self::*)(const Context&, A...)) {
  return +[](Self& self, const Context& ctx, std::string_view name, const json::Value& args) {
    return invoke(self, M, ctx, name, args, std::index_sequence_for<A...>{});
  };
}

template <auto M>
constexpr auto bind(std::string_view name, Duration timeout = {}) {
  using Self = typename decltype([]<typename S, typename R, typename... A>(R (S::*)(const Context&, A...)) {
    return std::type_identity<S>{};
  }(M))::type;
  return Method<Self>{name, timeout, adapter<M>(M)};
}

}  // namespace tarnel::ui::detail
