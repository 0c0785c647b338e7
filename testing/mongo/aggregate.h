// The aggregation stages the stand-in runs: $match, $sort, $skip, $limit,
// $project, $group (with $sum and the other simple accumulators) and $count.
#pragma once

#include <expected>
#include <vector>

#include "testing/mongo/bson_util.h"

namespace zerra::testing::mongo {

std::expected<std::vector<Doc>, CmdError> RunPipeline(std::vector<Doc> docs, const bson_value_t& pipeline);

}  // namespace zerra::testing::mongo
