// The one guard for the process-wide "current" objects the driver's calls reach (the platform, the
// port driver, the host): it installs one for its lifetime and puts back the one it found.
#pragma once

namespace sim {

// T has static installed() and install(T*).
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
