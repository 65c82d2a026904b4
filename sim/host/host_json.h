// Host services and PC Card controllers in a JSON machine description. Every object's keys are
// the field names of the structs (all optional, defaults as declared); numbers may be written as
// JSON numbers or as text ("0x3E0"). Unknown keys are refused.
//
//   "host": {
//     "registry": ["REGEDIT4", "", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\RVQ\\WRP2718]", "\"Flags\"=dword:00000084"],
//     "devnodes": [{"devnode": "0x1234", "memory": [{"base": "0xD0000", "size": 4096}]}],
//     "refuse_mapping": ["0xD9000"],
//     "socket_services": {"adapters": [{"windows": [{"base": "0xD0000", "speed": 1, "state": 1}]}]}
//   },
//   "controllers": [{"index_port": "0x3E0", "cirrus": true,
//                    "socket": [{"io": [{"enabled": true, "start": "0x320", "end": "0x32F"}]}]}],
//   "mapped_controllers": [{"physical": "0xD8000"}]
//
// "registry" is REGEDIT4 text, as one string or as a list of lines.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/controllers/exca.h"
#include "sim/host/host.h"

namespace sim {

void from_json(const nlohmann::json& j, HostConfig& c);
void from_json(const nlohmann::json& j, DevNodeConfig& c);
void from_json(const nlohmann::json& j, SocketServicesConfig& c);
void from_json(const nlohmann::json& j, SocketAdapterConfig& c);
void from_json(const nlohmann::json& j, SocketWindowConfig& c);
void from_json(const nlohmann::json& j, PcicConfig& c);
void from_json(const nlohmann::json& j, MappedControllerConfig& c);
void from_json(const nlohmann::json& j, ExcaSocketConfig& c);
void from_json(const nlohmann::json& j, ExcaIoWindow& c);

}  // namespace sim
