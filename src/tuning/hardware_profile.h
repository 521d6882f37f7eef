// The machine on which the calibration tables were measured; the backend
// selector reports it so that callers can judge how far the tables carry.
#pragma once

#include <cstdint>
#include <string_view>

namespace vondrel {
namespace tuning {

struct CalibrationHardwareProfile {
    std::string_view id;
    bool cpu_model_known;  // false: reported as NA
    std::string_view cpu_model;
    int32_t cpu_threads;
    std::string_view gpu_model;
    int32_t gpu_host_threads;
    double gpu_memory_gib;
    std::string_view gpu_driver;
};

constexpr CalibrationHardwareProfile kCalibrationHardware = {
    "qvx_hpc_cpu12_nvidia_l40s_2026", false, "", 12, "NVIDIA L40S", 2, 44.39, "595.58.03"};

}  // namespace tuning
}  // namespace vondrel
