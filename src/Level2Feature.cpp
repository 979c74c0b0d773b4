// The Level 2 feature handle.
#include <Level2Feature>
#include <Level2FeatureImpl>

namespace KVN {

Level2Feature::Level2Feature() : RT_Feature(new kvn::datafeed::Level2FeatureImpl()) {}

}  // namespace KVN
