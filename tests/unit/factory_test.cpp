/*
 * Drives the provider's entry points the way a host would: create a factory, ask it for its
 * identity and supported devices, create a provider instance, and release them in reverse order.
 * The host side is faked with API tables that FactoryTest builds for each test and publishes
 * through globals, since the C callbacks are plain function pointers and cannot capture the
 * fixture. Many out parameters start with a junk value, so a test can tell a value that was
 * written from one left alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ep/ep.h"
#include "factory/factory.h"
#include "fake_ort.h"
#include "lib/entry.h"

using namespace korvane_ep;

// ONNX Runtime declares this type as opaque, so the test may give it a body. It must stay outside
// the unnamed namespace, or it would be a different type.
struct OrtHardwareDevice {
  OrtHardwareDeviceType type;
};
struct OrtEpDevice {
  const OrtHardwareDevice* device;
};

namespace {

const OrtApi* g_api = nullptr;
const OrtApi* g_api_v1 = nullptr;
const OrtEpApi* g_ep_api = nullptr;
std::vector<uint32_t> g_versions_asked;

const OrtApi* get_api_full(uint32_t version) {
  g_versions_asked.push_back(version);
  // Version 29 gets the full table and any other version the plain one, which has none of the
  // device slots set in SetUp.
  return version == 29 ? g_api : g_api_v1;
}
const OrtApi* get_api_old(uint32_t version) {
  g_versions_asked.push_back(version);
  // Stands for a host that is too old: it knows version 1 and answers null to the rest.
  return version == 1 ? g_api_v1 : nullptr;
}
const OrtEpApi* get_ep_api() { return g_ep_api; }
OrtHardwareDeviceType device_type(const OrtHardwareDevice* d) { return d->type; }
// Allocates a device that borrows hw. The test that receives it deletes it, and hw must outlive
// it.
OrtStatus* create_ep_device(OrtEpFactory*, const OrtHardwareDevice* hw, const OrtKeyValuePairs*,
                            const OrtKeyValuePairs*, OrtEpDevice** out) {
  *out = new OrtEpDevice{hw};
  return nullptr;
}

class FactoryTest : public testing::Test {
 protected:
  void SetUp() override {
    api_ = fake_ort::make_api();
    api_v1_ = fake_ort::make_api();
    ep_api_ = fake_ort::make_ep_api();
    api_->GetEpApi = get_ep_api;
    api_->HardwareDevice_Type = device_type;
    ep_api_->CreateEpDevice = create_ep_device;
    // The globals borrow the fixture's tables, so they are valid until the fixture is destroyed,
    // and the next SetUp replaces them.
    g_api = api_.get();
    g_api_v1 = api_v1_.get();
    g_ep_api = ep_api_.get();
    g_versions_asked.clear();
  }

  OrtEpFactory* make_factory(const char* name) {
    OrtApiBase base{get_api_full, nullptr};
    OrtEpFactory* f = nullptr;
    // Starts at 7 so that the 1 checked below must have been written by the call.
    size_t n = 7;
    fake_ort::StatusHolder st(create_ep_factories(name, &base, &f, 1, &n));
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(n, 1u);
    return f;
  }

  std::unique_ptr<OrtApi> api_, api_v1_;
  std::unique_ptr<OrtEpApi> ep_api_;
};

TEST_F(FactoryTest, NamesAndIdentity) {
  struct Case {
    const char* registration;
    const char* expected;
  } cases[] = {{nullptr, "KorvaneExecutionProvider"},
               {"", "KorvaneExecutionProvider"},
               {"MyEp", "MyEp"}};
  for (const Case& c : cases) {
    OrtEpFactory* f = make_factory(c.registration);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ort_version_supported, 29u);
    EXPECT_STREQ(f->GetName(f), c.expected);
    EXPECT_STREQ(f->GetVendor(f), "korvane");
    EXPECT_STREQ(f->GetVersion(f), "0.29.6");
    EXPECT_EQ(f->GetVendorId(f), 4203u);
    EXPECT_FALSE(f->IsStreamAware(f));
    EXPECT_EQ(f->ValidateCompiledModelCompatibilityInfo, nullptr);
    // A non-null start value shows that CreateAllocator really stores null. It reports success
    // without offering an allocator.
    void* out = this;
    EXPECT_EQ(f->CreateAllocator(f, nullptr, nullptr, reinterpret_cast<OrtAllocator**>(&out)),
              nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(release_ep_factory(f), nullptr);
  }
  EXPECT_EQ(release_ep_factory(nullptr), nullptr);
}

TEST_F(FactoryTest, InvalidArgumentCases) {
  // No room for a factory.
  {
    OrtApiBase base{get_api_full, nullptr};
    OrtEpFactory* f = nullptr;
    size_t n = 5;
    fake_ort::StatusHolder st(create_ep_factories("x", &base, &f, 0, &n));
    EXPECT_EQ(st.code(), ORT_INVALID_ARGUMENT);
    EXPECT_EQ(st.message(), "KorvaneExecutionProvider needs room for one OrtEpFactory");
    EXPECT_EQ(f, nullptr);
    // The count goes from 5 to 0, so a host that looks at it after the failure sees no factories.
    EXPECT_EQ(n, 0u);
  }
  // A host without version 29: the failure is made through the version-1 table.
  {
    OrtApiBase base{get_api_old, nullptr};
    // A junk pointer, to check that the failing call clears it.
    OrtEpFactory* f = reinterpret_cast<OrtEpFactory*>(this);
    size_t n = 5;
    OrtStatus* raw = create_ep_factories("x", &base, &f, 1, &n);
    fake_ort::StatusHolder st(raw);
    EXPECT_EQ(st.code(), ORT_INVALID_ARGUMENT);
    EXPECT_EQ(st.message(),
              "KorvaneExecutionProvider requires ONNX Runtime with ORT_API_VERSION >= 29");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f, nullptr);
  }
  // CreateEp with other than one device.
  OrtEpFactory* f = make_factory(nullptr);
  // One device is the accepted count, so the values on both sides of it are tried.
  for (size_t count : {size_t{0}, size_t{2}}) {
    OrtHardwareDevice hw{OrtHardwareDeviceType_CPU};
    const OrtHardwareDevice* list[2] = {&hw, &hw};
    OrtEp* ep = reinterpret_cast<OrtEp*>(this);
    fake_ort::StatusHolder st(f->CreateEp(f, list, nullptr, count, nullptr, nullptr, &ep));
    EXPECT_EQ(st.code(), ORT_INVALID_ARGUMENT);
    EXPECT_EQ(st.message(), "KorvaneExecutionProvider expects exactly one device");
    EXPECT_EQ(ep, nullptr);
  }
  release_ep_factory(f);
}

TEST_F(FactoryTest, MissingSlotFailsWithItsName) {
  // g_api points at this same table, so clearing the slot after SetUp still takes effect.
  api_->GetEpApi = nullptr;
  OrtApiBase base{get_api_full, nullptr};
  OrtEpFactory* f = nullptr;
  size_t n = 3;
  fake_ort::StatusHolder st(create_ep_factories("x", &base, &f, 1, &n));
  EXPECT_EQ(st.code(), ORT_EP_FAIL);
  EXPECT_EQ(st.message(), "ONNX Runtime API slot GetEpApi is missing");
  EXPECT_EQ(n, 0u);
}

TEST_F(FactoryTest, DeviceChoice) {
  using T = OrtHardwareDeviceType;
  struct Case {
    std::vector<T> types;
    size_t capacity;
    int expected;  // index of the bound device, -1 for none
  } cases[] = {
      {{OrtHardwareDeviceType_CPU, OrtHardwareDeviceType_GPU}, 4, 1},
      {{OrtHardwareDeviceType_CPU, OrtHardwareDeviceType_CPU}, 4, 0},
      {{OrtHardwareDeviceType_NPU, OrtHardwareDeviceType_CPU}, 4, 1},
      {{OrtHardwareDeviceType_NPU}, 4, -1},
      {{}, 4, -1},
      {{OrtHardwareDeviceType_GPU}, 0, -1},
  };
  // The cases show the rule: a GPU wins even when listed after a CPU, the first of two CPUs is
  // taken, and an NPU is passed over. No match, an empty list or zero capacity gives a count of 0
  // and still succeeds.
  OrtEpFactory* f = make_factory(nullptr);
  for (const Case& c : cases) {
    std::vector<OrtHardwareDevice> hw;
    for (T t : c.types) hw.push_back({t});
    std::vector<const OrtHardwareDevice*> list;
    // Pointers are taken after hw is complete, because a growing vector moves its elements. list
    // keeps the order of hw, so expected indexes both.
    for (auto& d : hw) list.push_back(&d);
    OrtEpDevice* out[4] = {};
    size_t n = 9;
    fake_ort::StatusHolder st(
        f->GetSupportedDevices(f, list.data(), list.size(), out, c.capacity, &n));
    EXPECT_TRUE(st.ok());
    if (c.expected < 0) {
      EXPECT_EQ(n, 0u);
    } else {
      ASSERT_EQ(n, 1u);
      EXPECT_EQ(out[0]->device, &hw[c.expected]);
      delete out[0];
    }
  }
  release_ep_factory(f);
}

TEST_F(FactoryTest, ProviderRecordOutlivesRegistrationText) {
  std::string name = "Temporary";
  OrtEpFactory* f = make_factory(name.c_str());
  // Nine characters replace nine, so the text is overwritten in place. A factory that had kept the
  // caller's pointer would now report the X characters as its name.
  name.assign("XXXXXXXXX");
  OrtHardwareDevice hw{OrtHardwareDeviceType_CPU};
  const OrtHardwareDevice* list[1] = {&hw};
  OrtEp* ep = nullptr;
  fake_ort::StatusHolder st(f->CreateEp(f, list, nullptr, 1, nullptr, nullptr, &ep));
  ASSERT_TRUE(st.ok());
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->ort_version_supported, 29u);
  EXPECT_STREQ(ep->GetName(ep), "Temporary");
  const OrtMemoryDevice* mem = reinterpret_cast<const OrtMemoryDevice*>(this);
  EXPECT_EQ(ep->GetDefaultMemoryDevice(ep, &mem), nullptr);
  EXPECT_EQ(mem, nullptr);
  OrtNodeComputeInfo* none[2] = {nullptr, nullptr};
  // Null entries in the array must be accepted.
  ep->ReleaseNodeComputeInfos(ep, none, 2);
  f->ReleaseEp(f, ep);
  f->ReleaseEp(f, nullptr);
  release_ep_factory(f);
}

}  // namespace
