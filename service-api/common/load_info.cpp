#include "service-api/common/load_info.h"

#include "base/json.h"

namespace zerra::commonapi {

std::string LoadServiceInfo::Marshal() const {
  // Ordered: the sorted writer would put "Config" before "Timeout".
  json::OrderedValue v = json::OrderedValue::object();
  v["AutoStart"] = AutoStart;
  v["AutoStop"] = AutoStop;
  v["Timeout"] = Timeout;
  v["Config"] = Config;
  return json::Marshal(v);
}

}  // namespace zerra::commonapi
