// The Level 2 feature implementation: its filter and its switches.
#include <Level2Feature>
#include <Level2FeatureImpl>
#include <Level2Filter>

#include <tavo/private/RT_Consumer>

namespace kvn {
namespace datafeed {

// Makes a new Level2Filter bound to cons, wrapped in the returned filter pointer.
KVN::RT_FeatureImpl::filter_ptr_type Level2FeatureImpl::create_filter(KVN::RT_ConsumerImpl& cons) {
  return filter_ptr_type(new Level2Filter(cons));
}

// The type of the filter that create_filter makes.
const std::type_info& Level2FeatureImpl::feature_type() const {
  return typeid(Level2Filter);
}

// Builds a fresh Level2Feature handle, which makes its own Level2FeatureImpl, and hands it to the
// consumer's method of the same name.
bool Level2FeatureImpl::enable(KVN::RT_ConsumerImpl& cons) {
  KVN::Level2Feature ftr;
  return cons.enable(ftr);
}

// Disables through a fresh handle, as enable does.
bool Level2FeatureImpl::disable(KVN::RT_ConsumerImpl& cons) {
  KVN::Level2Feature ftr;
  return cons.disable(ftr);
}

// Asks the consumer through a fresh handle, as enable does.
bool Level2FeatureImpl::is_active(const KVN::RT_ConsumerImpl& cons) const {
  KVN::Level2Feature ftr;
  return cons.is_active(ftr);
}

}  // namespace datafeed
}  // namespace kvn
