/*
 * Turns the server and library options of WatchOptions into library calls. apply_library_settings
 * sets the log level, the application name, the log file, the property sources and the TLS CA
 * property in that order, and stops at the first failure. set_feed_servers chooses one of three
 * connection-info forms for the consumer.
 */
#include "library_setup.h"

#include <tavo/PostOffice>
#include <tavo/rt_api>

namespace KVN {
namespace kvnwatch {

bool apply_library_settings(const std::string& program, const WatchOptions& opts,
                            std::string* error) {
  // The option's level name is mapped to its number first, so the level holds for everything
  // logged after it.
  Pylon::log_level(static_cast<RT_LogLevel>(log_level_from_name(opts.log_level)));
  // Opening the log subscribes the logger's remote control under this name.
  PostOffice::set_application_name(program);
  // A log file is opened only when one is given.
  if (!opts.log_file.empty() && Pylon::log_open(opts.log_file.c_str(), true) != RT_NO_ERROR) {
    *error = "cannot open log file " + opts.log_file;
    return false;
  }
  // Property sources load in command-line order; the first one that fails ends the setup and
  // leaves the rest unloaded.
  for (const std::string& uri : opts.properties) {
    if (Pylon::load_properties(uri.c_str(), true) != RT_NO_ERROR) {
      *error = "cannot load properties from " + uri;
      return false;
    }
  }
  // The CA file is set only when given, after every property source has loaded.
  if (!opts.tls_ca.empty()) Pylon::set_property("RT_TLS_CA_FILE", opts.tls_ca.c_str());
  return true;
}

// A connection string wins over everything else; next a device id selects the one-time-password
// login; otherwise a host with an optional user and password. Options not given go to the consumer
// as null, not as empty strings.
rt_errno set_feed_servers(const WatchOptions& opts, RT_Consumer* consumer) {
  if (!opts.connection.empty()) return consumer->set_connection_info(opts.connection.c_str());
  if (!opts.device_id.empty())
    return consumer->set_connection_info(
        opts.host.c_str(), opts.user.c_str(), opts.device_id.c_str(),
        opts.has_otp_key ? opts.otp_key.c_str() : nullptr,
        opts.has_otp_counter ? opts.otp_counter.c_str() : nullptr,
        opts.counter_dir.empty() ? nullptr : opts.counter_dir.c_str(), opts.force_counter);
  return consumer->set_connection_info(opts.host.c_str(),
                                       opts.has_user ? opts.user.c_str() : nullptr,
                                       opts.has_password ? opts.password.c_str() : nullptr);
}

}  // namespace kvnwatch
}  // namespace KVN
