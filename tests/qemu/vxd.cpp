// The host's virtual-device services: int 20h followed by (device << 16) | service. Bit 15 of the
// service selects the jump form, which returns to the caller of the stub; the call form goes on
// after the identifier. The C-callable services take their arguments on the stack (the caller
// removes them); Get_System_Time and Card Services are register calls.
#include "vxd.h"

#include "cpu.h"
#include "runtime.h"

namespace qhost {

namespace {

constexpr u32 kJumpForm = 0x8000;
constexpr u32 kHklm = 0x80000002;
constexpr u32 kOurKey = 0x00001000;
constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kErrorNoMoreItems = 259;
constexpr u32 kErrorBadKey = 1010;

// The values the driver writes (and may read back): the only key this registry holds.
struct Value {
  char name[16];
  u32 type, size;
  u8 data[96];
};
Value values[24];
unsigned value_count = 0;

const char kKeyPath[] = "SOFTWARE\\RVQ\\WRP2718";

// A string argument in user memory, at most `limit` bytes before its zero.
bool user_string(u32 a, u32 limit) {
  for (u32 i = 0; i <= limit; ++i) {
    if (!user_range_ok(a + i, 1, false)) return false;
    if (*reinterpret_cast<const char*>(a + i) == 0) return true;
  }
  return false;
}

void need(bool ok, const char* service, const char* argument, u32 value) {
  if (!ok) fatal("%s: argument %s = %x is not memory the driver may use (in %s)", service, argument, value, running_routine());
}

Value* find(const char* name) {
  for (unsigned i = 0; i < value_count; ++i)
    if (text_equal_ignoring_case(values[i].name, name)) return &values[i];
  return nullptr;
}

u32 open_key(const char* service, const u32* a, bool create) {
  need(user_string(a[1], 255), service, "lpszSubKey", a[1]);
  need(user_range_ok(a[2], 4, true), service, "phkResult", a[2]);
  const char* path = reinterpret_cast<const char*>(a[1]);
  if (a[0] == kHklm && text_equal_ignoring_case(path, kKeyPath)) {
    *reinterpret_cast<u32*>(a[2]) = kOurKey;
    return 0;
  }
  (void)create;  // no other key exists here, and the driver creates only its own
  return kErrorFileNotFound;
}

u32 query_value(const u32* a) {
  const u32 type = a[3], data = a[4], size = a[5];
  need(user_string(a[1], 255), "_RegQueryValueEx", "lpszValueName", a[1]);
  need(!type || user_range_ok(type, 4, true), "_RegQueryValueEx", "lpdwType", type);
  need(size && user_range_ok(size, 4, true), "_RegQueryValueEx", "lpcbData", size);
  if (a[0] != kOurKey) return kErrorBadKey;
  const Value* v = find(reinterpret_cast<const char*>(a[1]));
  if (!v) return kErrorFileNotFound;
  u32& capacity = *reinterpret_cast<u32*>(size);
  if (data) {
    need(user_range_ok(data, capacity, true), "_RegQueryValueEx", "lpbData", data);
    if (capacity < v->size) {
      capacity = v->size;
      return 234;  // ERROR_MORE_DATA
    }
    memcpy(reinterpret_cast<void*>(data), v->data, v->size);
  }
  capacity = v->size;
  if (type) *reinterpret_cast<u32*>(type) = v->type;
  return 0;
}

u32 set_value(const u32* a) {
  need(user_string(a[1], 255), "_RegSetValueEx", "lpszValueName", a[1]);
  need(user_range_ok(a[4], a[5], false), "_RegSetValueEx", "lpbData", a[4]);
  if (a[0] != kOurKey) return kErrorBadKey;
  const char* name = reinterpret_cast<const char*>(a[1]);
  Value* v = find(name);
  if (!v) {
    if (value_count == 24 || text_length(name) >= sizeof v->name || a[5] > sizeof v->data) {
      check(false, "registry value", "%s (%u bytes) does not fit the host's registry", name, a[5]);
      return 1;
    }
    v = &values[value_count++];
    memcpy(v->name, name, text_length(name) + 1);
  }
  if (a[5] > sizeof v->data) return 1;
  v->type = a[3];
  v->size = a[5];
  memcpy(v->data, reinterpret_cast<const void*>(a[4]), a[5]);
  return 0;
}

// One service; false when it is no service of this host.
bool serve(TrapFrame& f, u32 service) {
  const u32* a = reinterpret_cast<const u32*>(f.user_esp + 4);  // past the stub's return address
  const bool c_callable = service != 0x0001003F && service != 0x097C0001;
  if (c_callable && !user_range_ok(f.user_esp, 4 + 6 * 4, false)) fatal("service %x: its arguments lie outside the stack", service);
  switch (service) {
    case 0x0001006C:  // _MapPhysToLinear: no memory window and no mapped controller on this machine
      say("note: _MapPhysToLinear(%x, %u): refused\n", a[0], a[1]);
      f.eax = 0xFFFFFFFF;
      return true;
    case 0x00010148: f.eax = open_key("_RegOpenKey", a, false); return true;
    case 0x0001014A: f.eax = open_key("_RegCreateKey", a, true); return true;
    case 0x00010149: f.eax = a[0] == kOurKey ? 0 : kErrorBadKey; return true;
    case 0x0001014C:
      need(user_range_ok(a[2], a[3], true), "_RegEnumKey", "lpszName", a[2]);
      f.eax = kErrorNoMoreItems;
      return true;
    case 0x00010151: f.eax = query_value(a); return true;
    case 0x00010152: f.eax = set_value(a); return true;
    case 0x0001003F: f.eax = static_cast<u32>(now_us() / 1000); return true;
    case 0x0033003B:  // CM_Get_Alloc_Log_Conf: no device node of a PC Card here
      need(user_range_ok(a[0], 216, true), "CM_Get_Alloc_Log_Conf", "pccBuffer", a[0]);
      f.eax = 0x1B;  // CR_NO_SUCH_DEVNODE... any failure: the driver looks no further
      return true;
    case 0x097C0001:  // Card Services: none on this machine; every call fails with the carry set
      f.eax = (f.eax & 0xFFFFFF00u) | 0x15;  // CS unsupported function
      f.eflags |= 1;
      return true;
    default:
      return false;
  }
}

void service_call(TrapFrame& f) {
  const u32 at = f.eip - 2;
  if (!user_range_ok(f.eip, 4, false)) fatal("int 20h at %x without its identifier", at);
  const u32 id = *reinterpret_cast<const u32*>(f.eip);
  if (!serve(f, id & ~kJumpForm)) {
    say("FATAL unknown host service %08x (device %04x, service %04x) at eip %08x: ", id, id >> 16, id & 0xFFFF, at);
    say_image_address(at);
    fatal("in %s", running_routine());
  }
  if (id & kJumpForm) {  // back to the stub's caller
    f.eip = *reinterpret_cast<const u32*>(f.user_esp);
    f.user_esp += 4;
  } else {
    f.eip += 4;
  }
}

}  // namespace

void run_host_service(u32 id, const u32* arguments, TrapFrame& f) {
  u32 stack[8] = {0};  // a return address, then the arguments, as the stub's caller leaves them
  for (int i = 0; i < 6 && arguments; ++i) stack[1 + i] = arguments[i];
  f.user_esp = reinterpret_cast<u32>(stack);
  if (!serve(f, id)) fatal("unknown host service %x", id);
}

bool known_service(u32 id) {
  switch (id) {
    case 0x0001806C: case 0x00018148: case 0x0001814A: case 0x00018149: case 0x0001814C:
    case 0x00018151: case 0x00018152: case 0x0001003F: case 0x0033803B: case 0x097C0001:
      return true;
    default:
      return false;
  }
}

void init_vxd_services() { on_service_call = service_call; }

void preset_registry_number(const char* name, u32 value) {
  if (value_count == 24 || text_length(name) >= sizeof values[0].name) fatal("registry preset %s does not fit", name);
  Value& v = values[value_count++];
  memcpy(v.name, name, text_length(name) + 1);
  v.type = 4;
  v.size = 4;
  memcpy(v.data, &value, 4);
}

void say_registry() {
  for (unsigned i = 0; i < value_count; ++i) {
    const Value& v = values[i];
    say("registry %s =", v.name);
    if (v.type == 1) say(" \"%s\"", reinterpret_cast<const char*>(v.data));
    else if (v.type == 4 && v.size == 4) say(" %x", *reinterpret_cast<const u32*>(v.data));
    else for (u32 k = 0; k < v.size; ++k) say(" %02x", v.data[k]);
    say("\n");
  }
}

const char* registry_text(const char* name) {
  const Value* v = find(name);
  if (!v || v->type != 1 || v->size == 0 || v->data[v->size - 1] != 0) return "";
  return reinterpret_cast<const char*>(v->data);
}

u32 registry_number(const char* name, u32 otherwise) {
  const Value* v = find(name);
  return v && v->size == 4 ? *reinterpret_cast<const u32*>(v->data) : otherwise;
}

}  // namespace qhost
