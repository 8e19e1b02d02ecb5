#include "mq/kafka_handles.h"

#include <syslog.h>

#include "klog/klog.h"

namespace mq {
namespace {

// librdkafka calls this from its own threads; the logger is thread-safe.
void logLine(const rd_kafka_t*, int level, const char* facility, const char* text) {
  klog::LogFields lf{klog::MESSAGE_QUEUE, klog::INIT, {}};
  if (level <= LOG_ERR) {
    lf.Errorf("Kafka client %v: %v", facility, text);
  } else if (level == LOG_WARNING) {
    lf.Warnf("Kafka client %v: %v", facility, text);
  } else if (level <= LOG_INFO) {
    lf.Infof("Kafka client %v: %v", facility, text);
  } else {
    lf.Debugf("Kafka client %v: %v", facility, text);
  }
}

}  // namespace

bool kafkaError::Retriable() const {
  switch (code_) {
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE:
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR__WAIT_COORD:
    case RD_KAFKA_RESP_ERR__NODE_UPDATE:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
    case RD_KAFKA_RESP_ERR_NETWORK_EXCEPTION:
    case RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_COORDINATOR:
    case RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
      return true;
    default:
      return false;
  }
}

ktserr::Err kafkaErr(rd_kafka_resp_err_t code, std::string_view context) {
  std::string text = rd_kafka_err2str(code);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return ktserr::Err(std::make_shared<kafkaError>(code, std::move(text)));
}

ktserr::Err newConf(const std::vector<std::pair<std::string, std::string>>& props,
                    confPtr* out) {
  confPtr conf(rd_kafka_conf_new());
  char errstr[512];
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return ktserr::Errorf("Kafka client setting %s: %s", name, errstr);
    }
  }
  rd_kafka_conf_set_log_cb(conf.get(), logLine);
  *out = std::move(conf);
  return {};
}

}  // namespace mq
