#pragma once
// The managed-state registry: one shared value per type, looked up by type.
//
// Thread safety: manage() and lookups may be called from any thread. A registered value is
// never replaced or removed, so a reference from state() stays valid for the registry's life.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

// Outside the namespace, so the compiler's signature text names T fully qualified.
template <class T>
constexpr std::string_view vardel_type_name_of() {
  std::string_view p = __PRETTY_FUNCTION__;
  const std::string_view key = "T = ";
  auto start = p.find(key) + key.size();
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

namespace vardel {

// A readable, stable name of T ("vardel::UiState").
template <class T>
constexpr std::string_view type_name() {
  return vardel_type_name_of<T>();
}

[[noreturn]] void fatal(const std::string& text);

class StateRegistry {
 public:
  // Registers value for T. Returns false, keeping the first value and dropping this one, when T
  // is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // Registers value for T; a second registration is a programming error that stops the program.
  template <class T>
  void manage_once(std::shared_ptr<T> value) {
    if (!manage<T>(std::move(value)))
      fatal("state manage() called twice for " + std::string(type_name<T>()));
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The value of T; a lookup before registration stops the program.
  template <class T>
  T& get() const {
    auto p = try_get<T>();
    if (!p) fatal("state() called before manage() for " + std::string(type_name<T>()));
    return *p;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vardel
