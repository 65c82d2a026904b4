// The process-wide "current" objects the driver's calls reach (the platform, the port driver, the
// host): one mechanism for the three, Current<T>, and one guard that installs one of them for its
// lifetime and puts back the one it found.
#pragma once

namespace sim {

// Prints "sim: no <what> installed" and ends the process: a driver call with no machine under it.
[[noreturn]] void none_installed(const char* what);

// T derives from Current<T> (class Platform : public Current<Platform>) and names itself for the
// message above (static constexpr const char* kCurrentName). One pointer for each T; a T that
// goes away while it is installed is uninstalled.
template <class T>
class Current {
 public:
  static T* installed() { return static_cast<T*>(installed_); }
  static void install(T* t) { installed_ = t; }
  // Inline: the platform's is asked for by every port service call.
  static T& current() {
    if (!installed_) [[unlikely]]
      none_installed(T::kCurrentName);
    return static_cast<T&>(*installed_);
  }

 protected:
  Current() = default;
  ~Current() {
    if (installed_ == this) installed_ = nullptr;
  }

 private:
  static inline Current* installed_ = nullptr;
};

// Installs a Current<T> for the lifetime of the guard.
template <class T>
class InstallGuard {
 public:
  explicit InstallGuard(T& installed) : InstallGuard(&installed) {}
  explicit InstallGuard(T* installed) : previous_(T::installed()) { T::install(installed); }
  ~InstallGuard() { T::install(previous_); }
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;

 private:
  T* previous_;
};

}  // namespace sim
