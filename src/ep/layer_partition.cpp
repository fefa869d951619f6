/*
 * Splits already formed node groups into smaller ones at the ends of decoder layers.
 * layer_partitions drives the work: it gathers boundary tensor names from the model metadata or by
 * inference, flags the nodes that produce them, asks layers_per_part how many flagged nodes a part
 * may hold, and lets cut_groups do the splitting. The groups are replaced in place, and stay as
 * they were when no cutting is chosen. Errors while reading the metadata are returned as a status,
 * while bad metadata text or a bad switch value is only logged.
 */
#include "ep/layer_partition.h"

#include "lib/switches.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ep/guard.h"
#include "logging/logger.h"
#include "registry/graph_policy.h"

namespace korvane_ep::ep {

namespace {

constexpr const char* kMetadataKey = "ep_korvane.layer_boundary_outputs";

// Nodes reached from start along `next`, visiting only indices inside [lo, hi].
std::vector<uint8_t> reached(const std::vector<std::vector<size_t>>& next, size_t start, size_t lo,
                             size_t hi) {
  // The start node is not marked unless a cycle leads back to it. Marking nodes as they are pushed
  // also ends the search on cyclic graphs.
  std::vector<uint8_t> seen(next.size(), 0);
  std::vector<size_t> stack{start};
  while (!stack.empty()) {
    size_t u = stack.back();
    stack.pop_back();
    for (size_t v : next[u]) {
      if (v < lo || v > hi || seen[v]) continue;
      seen[v] = 1;
      stack.push_back(v);
    }
  }
  return seen;
}

// The metadata value, or nothing when the model has none.
OrtStatus* read_metadata(const OrtApi* api, const OrtGraph* graph,
                         std::optional<std::string>& out) {
  OrtModelMetadata* md = nullptr;
  auto get_metadata = require_slot(api->Graph_GetModelMetadata, "Graph_GetModelMetadata");
  if (!get_metadata.ok()) return make_status(api, ORT_EP_FAIL, get_metadata.error());
  if (OrtStatus* st = (*get_metadata)(graph, &md)) return st;
  // From here on, each way out must call this, or the metadata handle leaks.
  auto release = [&] {
    if (md != nullptr) call_release(api->ReleaseModelMetadata, md);
  };
  OrtAllocator* alloc = nullptr;
  auto get_allocator =
      require_slot(api->GetAllocatorWithDefaultOptions, "GetAllocatorWithDefaultOptions");
  OrtStatus* st = get_allocator.ok() ? (*get_allocator)(&alloc)
                                     : make_status(api, ORT_EP_FAIL, get_allocator.error());
  if (st != nullptr) {
    release();
    return st;
  }
  char* value = nullptr;
  auto lookup = require_slot(api->ModelMetadataLookupCustomMetadataMap,
                             "ModelMetadataLookupCustomMetadataMap");
  st = lookup.ok() ? (*lookup)(md, alloc, kMetadataKey, &value)
                   : make_status(api, ORT_EP_FAIL, lookup.error());
  if (st != nullptr) {
    release();
    return st;
  }
  if (value != nullptr) {
    // The text is copied out before the buffer goes back to the allocator that made it. A missing
    // key leaves the value null and the result empty.
    out = ort_text(value);
    if (alloc != nullptr && alloc->Free != nullptr) alloc->Free(alloc, value);
  }
  release();
  return nullptr;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

NameSet infer_layer_boundary_outputs(const std::vector<NodeView>& nodes) {
  std::vector<size_t> anchors;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (is_decoder_attention_anchor(nodes[k])) anchors.push_back(k);
  }
  if (anchors.size() < 2) return {};
  NodeEdges e = build_edges(nodes);
  std::vector<size_t> ends;
  for (size_t i = 0; i + 1 < anchors.size(); ++i) {
    size_t a = anchors[i], b = anchors[i + 1];
    // Neighbouring anchors leave no node between them to end a layer, and one failed pair gives up
    // the whole inference.
    if (b == a + 1) return {};
    std::vector<uint8_t> fwd = reached(e.succ, a, 0, b);
    std::vector<uint8_t> bwd = reached(e.pred, b, a, nodes.size());
    size_t found = SIZE_MAX;
    // Walks back from the later anchor, so the candidate with the highest index wins. With anchors
    // at 2 and 8 and candidates on the path at 4 and 6, node 6 is taken.
    for (size_t u = b - 1; u > a; --u) {
      if (fwd[u] && bwd[u] && is_layer_end_candidate(nodes[u])) {
        found = u;
        break;
      }
    }
    if (found == SIZE_MAX) return {};
    ends.push_back(found);
  }
  NameSet out;
  for (size_t u : ends) {
    auto names = nodes[u].output_names();
    if (!names.empty() && !names[0].empty()) out.insert(names[0]);
  }
  return out;
}

std::optional<uint64_t> layers_per_part(const char* value, size_t found) {
  constexpr const char* kSwitch = "KORVANE_EP_LAYER_PARTITIONS";
  constexpr const char* kForms = "auto, 0, off, false or a positive decimal number";
  std::optional<std::string> text;
  // A value that ort_text would change counts as malformed: it is warned about, the text stays
  // unset, and the automatic choice below applies.
  if (value != nullptr && ort_text(value) == value) {
    text = std::string(trim(value));
  } else if (value != nullptr) {
    warn_malformed_switch(kSwitch, value, kForms);
  }
  if (!text || text->empty() || *text == "auto") {
    if (found < 23) return std::nullopt;
    // One seventh of the boundaries, rounded up and held between 4 and 8: 23 found gives 4, 40
    // gives 6, and 60 gives 9, cut to 8.
    uint64_t n = (found + 6) / 7;
    return std::min<uint64_t>(std::max<uint64_t>(n, 4), 8);
  }
  if (*text == "0" || *text == "off" || *text == "false") return std::nullopt;
  auto n = parse_decimal_u64(*text);
  if (!n || *n == 0) {
    warn_malformed_switch(kSwitch, value, kForms, "the graph is not cut into layer partitions");
    return std::nullopt;
  }
  return n;
}

// The count restarts with each group, and the nodes after the last cut form a shorter part. With n
// = 2, group {0..5} and boundaries at 1, 3 and 4, the parts are {0, 1, 2, 3} and {4, 5}.
std::vector<Group> cut_groups(const std::vector<Group>& groups,
                              const std::vector<uint8_t>& boundary, uint64_t n) {
  std::vector<Group> out;
  for (const Group& g : groups) {
    Group part;
    uint64_t count = 0;
    for (size_t k : g) {
      part.push_back(k);
      if (boundary[k] && ++count == n) {
        out.push_back(std::move(part));
        part.clear();
        count = 0;
      }
    }
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

OrtStatus* layer_partitions(const OrtApi* api, const OrtGraph* graph,
                            const std::vector<NodeView>& nodes, bool body,
                            std::vector<Group>& groups) {
  NameSet names;
  if (!body) {
    std::optional<std::string> metadata;
    if (OrtStatus* st = read_metadata(api, graph, metadata)) return st;
    // Inference runs only when the key is absent. Metadata that is present but invalid, or an
    // empty list, leaves no names and so no cuts.
    if (!metadata) {
      names = infer_layer_boundary_outputs(nodes);
    } else {
      try {
        nlohmann::json j = nlohmann::json::parse(*metadata);
        if (!j.is_array()) throw std::invalid_argument("expected a JSON array of tensor names");
        NameSet parsed;
        for (const auto& item : j) {
          if (!item.is_string()) throw std::invalid_argument("expected a JSON array of strings");
          std::string s = item.get<std::string>();
          if (!s.empty()) parsed.insert(std::move(s));
        }
        // Assigned only after the whole list has passed, so a bad item cannot leave half a list in
        // use.
        names = std::move(parsed);
      } catch (const std::exception& e) {
        logging::warn("ignoring invalid ep_korvane.layer_boundary_outputs metadata: {}", e.what());
      }
    }
  }
  std::vector<uint8_t> boundary(nodes.size(), 0);
  NameSet found;
  if (!names.empty()) {
    for (size_t k = 0; k < nodes.size(); ++k) {
      for (const std::string& out : nodes[k].output_names()) {
        if (out.empty() || !names.count(out)) continue;
        boundary[k] = 1;
        // Counts distinct names seen in the graph, so metadata names that no node produces do not
        // push the automatic choice over its threshold.
        found.insert(out);
      }
    }
  }
  auto n = layers_per_part(env_value("KORVANE_EP_LAYER_PARTITIONS"), found.size());
  if (!n) return nullptr;
  groups = cut_groups(groups, boundary, *n);
  return nullptr;
}

}  // namespace korvane_ep::ep
