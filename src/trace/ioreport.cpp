/*
 * Works out how busy the GPU was between two moments from the state residencies reported by
 * IOReport, whose functions are looked up at run time. GpuUtil::create resolves them, subscribes,
 * publishes the callback's function table and takes a first sample as the baseline. Each later
 * sample() call forms the delta to the stored sample and has the platform run iterate_block over
 * its channels. That callback has no captures, so it finds its functions through ITER_FNS and
 * hands its idle and total sums back through thread_acc.
 */
#include "trace/ioreport.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace korvane_ep::trace::ioreport {
namespace {

// The functions the iteration callback needs; set by GpuUtil::create before
// its first sample.
struct IterFns {
  CFRef (*channel_group)(CFRef);
  CFRef (*channel_name)(CFRef);
  int32_t (*state_count)(CFRef);
  CFRef (*state_name)(CFRef, int32_t);
  int64_t (*state_residency)(CFRef, int32_t);
  unsigned char (*get_cstring)(CFRef, char*, long, uint32_t);
  void (*release)(CFRef);
};

// Null until create stores a table. The release store there pairs with the acquire load in
// iterate_block, so a callback that sees the pointer also sees the filled fields.
std::atomic<const IterFns*> ITER_FNS{nullptr};

constexpr BlockDescriptor BLOCK_DESCRIPTOR{0, sizeof(Block)};
constexpr int kBlockIsGlobal = 1 << 28;
// A global block without captures: the platform never copies or frees it.
const Block ITER_BLOCK{nullptr, kBlockIsGlobal, 0, &iterate_block, &BLOCK_DESCRIPTOR};

// F is deduced from the field being filled, so the cast follows the signature declared in Symbols.
// A missing symbol leaves out untouched.
template <typename F>
bool resolve(const LibraryLoader& loader, void* lib, const char* name, F& out) {
  void* p = loader.symbol(lib, name);
  if (p == nullptr) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

// Residencies come from the platform: sums saturate rather than overflow.
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Overflow needs two operands of the same sign, so the sign of b alone tells the direction:
  // INT64_MAX plus 1 stays INT64_MAX.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Takes its own copy to upper-case in place, ASCII letters only and independent of the locale. The
// match is on substrings, so "gpu_off" counts as idle through "OFF".
bool is_idle_state(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name.find("IDLE") != std::string::npos || name.find("OFF") != std::string::npos ||
         name.find("DOWN") != std::string::npos;
}

}  // namespace

std::optional<Symbols> load(const LibraryLoader& loader) {
  void* cf = loader.open("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation");
  void* io = loader.open("/usr/lib/libIOReport.dylib");
  // The framework path is tried only after the plain library failed to open.
  if (io == nullptr)
    io = loader.open("/System/Library/PrivateFrameworks/IOReport.framework/IOReport");
  // Neither handle is closed after a success, since the pointers in Symbols point into the loaded
  // libraries.
  if (cf == nullptr || io == nullptr) return std::nullopt;
  Symbols s{};
  // The chain stops at the first missing symbol, and the partly filled table is then dropped, so
  // callers get a complete table or none.
  bool ok = resolve(loader, cf, "CFStringCreateWithCString", s.CFStringCreateWithCString) &&
            resolve(loader, cf, "CFStringGetCString", s.CFStringGetCString) &&
            resolve(loader, cf, "CFRelease", s.CFRelease) &&
            resolve(loader, io, "IOReportCopyChannelsInGroup", s.IOReportCopyChannelsInGroup) &&
            resolve(loader, io, "IOReportCreateSubscription", s.IOReportCreateSubscription) &&
            resolve(loader, io, "IOReportCreateSamples", s.IOReportCreateSamples) &&
            resolve(loader, io, "IOReportCreateSamplesDelta", s.IOReportCreateSamplesDelta) &&
            resolve(loader, io, "IOReportIterate", s.IOReportIterate) &&
            resolve(loader, io, "IOReportChannelGetGroup", s.IOReportChannelGetGroup) &&
            resolve(loader, io, "IOReportChannelGetChannelName", s.IOReportChannelGetChannelName) &&
            resolve(loader, io, "IOReportStateGetCount", s.IOReportStateGetCount) &&
            resolve(loader, io, "IOReportStateGetNameForIndex", s.IOReportStateGetNameForIndex) &&
            resolve(loader, io, "IOReportStateGetResidency", s.IOReportStateGetResidency);
  if (!ok) return std::nullopt;
  return s;
}

// Copies well-formed sequences unchanged and puts one U+FFFD for each broken one. The bytes E2 82
// 41 give U+FFFD and then "A": 82 continues the sequence, 41 does not, so two bytes are consumed
// and 41 is read afresh.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b0 = at(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
      // surrogate.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
      // U+10FFFF.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte, C0, C1 or F5 to FF cannot start a sequence, so just that byte is
    // replaced.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; a broken sequence becomes one U+FFFD.
    size_t k = 1;
    // The check against n ends a sequence cut off by the end of the input, which then counts as
    // broken.
    while (k < len && i + k < n) {
      unsigned char b = at(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

// Borrows the string and never releases it; ownership stays with the caller.
std::string cfstr_to_string(CFRef string,
                            unsigned char (*get_cstring)(CFRef, char*, long, uint32_t)) {
  if (string == nullptr || get_cstring == nullptr) return {};
  char buf[128];
  std::memset(buf, 0, sizeof buf);
  if (!get_cstring(string, buf, static_cast<long>(sizeof buf), kCFStringEncodingUTF8)) return {};
  return utf8_lossy(std::string_view(buf, strnlen(buf, sizeof buf)));
}

// The sums are per thread so that samplers on different threads do not mix. This relies on the
// callback running on the thread that called sample().
std::pair<int64_t, int64_t>& thread_acc() {
  thread_local std::pair<int64_t, int64_t> ACC{0, 0};
  return ACC;
}

int iterate_block(const Block*, CFRef channel) {
  const IterFns* f = ITER_FNS.load(std::memory_order_acquire);
  if (f == nullptr) return 0;
  std::string group = cfstr_to_string(f->channel_group(channel), f->get_cstring);
  std::string name = cfstr_to_string(f->channel_name(channel), f->get_cstring);
  int32_t count = f->state_count(channel);
  // Other channels are skipped with 0, which lets the iteration go on to the next one.
  if (group != "GPU Stats" || name != "GPUPH" || count < 1) return 0;
  int64_t idle = 0, total = 0;
  for (int32_t i = 0; i < count; ++i) {
    // State names follow the Get rule: not ours to release.
    std::string state = cfstr_to_string(f->state_name(channel, i), f->get_cstring);
    int64_t residency = f->state_residency(channel, i);
    total = add_saturating(total, residency);
    if (is_idle_state(std::move(state))) idle = add_saturating(idle, residency);
  }
  auto& acc = thread_acc();
  // Added rather than assigned, so several matching channels in one delta are summed.
  acc.first = add_saturating(acc.first, idle);
  acc.second = add_saturating(acc.second, total);
  return 0;
}

std::optional<GpuUtil> GpuUtil::create(const LibraryLoader& loader) {
  auto syms = load(loader);
  if (!syms) return std::nullopt;
  const Symbols& s = *syms;
  CFRef group = s.CFStringCreateWithCString(nullptr, "GPU Stats", kCFStringEncodingUTF8);
  if (group == nullptr) return std::nullopt;
  CFRef channels = s.IOReportCopyChannelsInGroup(group, nullptr, 0, 0, 0);
  // The string from the Create call is ours and is needed only for the lookup, so it is released
  // before the result is checked.
  s.CFRelease(group);
  if (channels == nullptr) return std::nullopt;
  CFRef subscribed = nullptr;
  CFRef subscription = s.IOReportCreateSubscription(nullptr, channels, &subscribed, 0, nullptr);
  if (subscription == nullptr) {
    s.CFRelease(channels);
    return std::nullopt;
  }
  // Leaked on purpose: the table must outlive every sampler and callback.
  ITER_FNS.store(new IterFns{s.IOReportChannelGetGroup, s.IOReportChannelGetChannelName,
                             s.IOReportStateGetCount, s.IOReportStateGetNameForIndex,
                             s.IOReportStateGetResidency, s.CFStringGetCString, s.CFRelease},
                 std::memory_order_release);
  // The baseline for the first sample() call; without it there would be nothing to form a delta
  // from.
  CFRef first = s.IOReportCreateSamples(subscription, channels, nullptr);
  if (first == nullptr) {
    s.CFRelease(channels);
    return std::nullopt;
  }
  return GpuUtil(s, subscription, channels, first);
}

// Only previous_ is cleared in the source, as it is the one reference the destructor releases; the
// others are shared for the life of the process.
GpuUtil::GpuUtil(GpuUtil&& other) noexcept
    : syms_(other.syms_),
      subscription_(other.subscription_),
      channels_(other.channels_),
      previous_(std::exchange(other.previous_, nullptr)) {}

GpuUtil::~GpuUtil() {
  if (previous_ != nullptr) syms_.CFRelease(previous_);
}

std::optional<double> GpuUtil::sample() {
  CFRef current = syms_.IOReportCreateSamples(subscription_, channels_, nullptr);
  // previous_ is kept here, so the next successful call covers the longer interval.
  if (current == nullptr) return std::nullopt;
  CFRef delta = syms_.IOReportCreateSamplesDelta(previous_, current, nullptr);
  // The old sample may go only after the delta was made from it. The new one takes its place even
  // when the delta failed, so the next call measures from now.
  syms_.CFRelease(previous_);
  previous_ = current;
  if (delta == nullptr) return std::nullopt;
  // Clears what an earlier call on this thread left behind; otherwise its residencies would be
  // counted again.
  thread_acc() = {0, 0};
  syms_.IOReportIterate(delta, &ITER_BLOCK);
  syms_.CFRelease(delta);
  auto [idle, total] = thread_acc();
  if (total <= 0) return std::nullopt;
  // With idle 750 and total 1000 the result is 25.0. The clamp keeps an idle sum above the total
  // from giving a negative percentage.
  double busy = std::max(static_cast<double>(total) - static_cast<double>(idle), 0.0);
  return busy / static_cast<double>(total) * 100.0;
}

}  // namespace korvane_ep::trace::ioreport
