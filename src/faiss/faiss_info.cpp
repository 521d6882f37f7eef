/*
 * Answers availability with a constant and builds the JSON report from fixed text plus the linked
 * version, inserted as is.
 */
#include "faiss/faiss_info.h"

#include "faiss/faiss_compat.h"

namespace vondrel {

bool faiss_is_available_impl() { return true; }

std::string faiss_info_json_impl() {
    std::string json = "{\"available\":true,\"library\":\"faiss\",\"interface\":\"cpp\"";
    json += ",\"version\":\"";
    json += faiss_compat::linked_version();
    json += "\",\"gpu\":false,\"gpu_cagra\":false,\"fastscan\":true}";
    return json;
}

}  // namespace vondrel
