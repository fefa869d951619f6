// GPU utilisation through the platform's private IOReport library, loaded at
// run time so the provider neither links against it nor fails without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "trace/platform.h"

namespace korvane_ep::trace::ioreport {

// CoreFoundation references are opaque here.
using CFRef = const void*;

// The platform block literal IOReportIterate calls once per channel.
struct BlockDescriptor {
  unsigned long reserved;
  unsigned long size;
};
struct Block {
  void* isa;
  int flags;
  int reserved;
  int (*invoke)(const Block* self, CFRef channel);
  const BlockDescriptor* descriptor;
};

struct Symbols {
  CFRef (*CFStringCreateWithCString)(CFRef allocator, const char* text, uint32_t encoding);
  unsigned char (*CFStringGetCString)(CFRef string, char* buffer, long size, uint32_t encoding);
  void (*CFRelease)(CFRef ref);
  CFRef (*IOReportCopyChannelsInGroup)(CFRef group, CFRef subgroup, uint64_t a, uint64_t b,
                                       uint64_t c);
  CFRef (*IOReportCreateSubscription)(CFRef allocator, CFRef channels, CFRef* subscribed,
                                      uint64_t a, CFRef b);
  CFRef (*IOReportCreateSamples)(CFRef subscription, CFRef channels, CFRef unused);
  CFRef (*IOReportCreateSamplesDelta)(CFRef earlier, CFRef later, CFRef unused);
  void (*IOReportIterate)(CFRef sample, const Block* block);
  CFRef (*IOReportChannelGetGroup)(CFRef channel);
  CFRef (*IOReportChannelGetChannelName)(CFRef channel);
  int32_t (*IOReportStateGetCount)(CFRef channel);
  CFRef (*IOReportStateGetNameForIndex)(CFRef channel, int32_t index);
  int64_t (*IOReportStateGetResidency)(CFRef channel, int32_t index);
};

inline constexpr uint32_t kCFStringEncodingUTF8 = 0x08000100;

// Resolves every symbol from CoreFoundation and IOReport; none when a
// library or symbol is missing.
std::optional<Symbols> load(const LibraryLoader& loader);

// The text of a CoreFoundation string: empty for null or a text that does
// not fit 127 bytes; invalid UTF-8 becomes U+FFFD.
std::string cfstr_to_string(CFRef string,
                            unsigned char (*get_cstring)(CFRef, char*, long, uint32_t));

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Adds one channel of a sample delta to this thread's residency sums;
// always answers 0 ("continue").
int iterate_block(const Block* self, CFRef channel);

// This thread's (idle, total) residency sums.
std::pair<int64_t, int64_t>& thread_acc();

// The utilisation sampler: a subscription to the "GPU Stats" channels and
// the previous sample.
class GpuUtil {
 public:
  // Subscribes and takes the first sample; none when anything is missing.
  static std::optional<GpuUtil> create(const LibraryLoader& loader);

  GpuUtil(GpuUtil&& other) noexcept;
  GpuUtil& operator=(GpuUtil&&) = delete;
  GpuUtil(const GpuUtil&) = delete;
  ~GpuUtil();

  // Percentage of GPU busy residency since the previous sample; none when
  // the sample, the delta or the residency total is missing.
  std::optional<double> sample();

 private:
  GpuUtil(const Symbols& s, CFRef subscription, CFRef channels, CFRef previous)
      : syms_(s), subscription_(subscription), channels_(channels), previous_(previous) {}

  Symbols syms_;
  CFRef subscription_;  // kept for the life of the process
  CFRef channels_;  // kept for the life of the process
  CFRef previous_;  // owned
};

}  // namespace korvane_ep::trace::ioreport
