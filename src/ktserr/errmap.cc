// The code table (code → user message) and the code → HTTP status mapping.
#include <string_view>
#include <unordered_map>

#include "ktserr/ktserr.h"

namespace ktserr {
namespace {

// One code and its user message. Both views point at string literals, which live for the whole
// program, so the map built from them can keep views instead of copies.
struct Row {
  std::string_view code;
  std::string_view message;
};

// The user-message table of 105 rows, the count CodeTableSize reports and the tests pin. Row order
// does not affect lookups, because Table hashes by code. Distinct codes may share a message:
// ErrUndefined and ErrUnknown both give "An unknown error occurred". A code missing here is not an
// error; UserMessage falls back to a fixed text.
constexpr Row kCodeTable[] = {
    {"ErrAccessDenied", "Access denied"},
    {"ErrAddingAgentFailed", "An error occurred while adding the agent"},
    {"ErrAddingChunkFailed", "An error occurred while adding the chunk"},
    {"ErrAgentFailedRequest", "The agent failed to process the request"},
    {"ErrAgentModificationNotAllowed", "Modification of the agent is not allowed"},
    {"ErrAgentResponseError", "The agent responded with an error"},
    {"ErrAgentResponseInvalidFormat", "The agent response format is invalid"},
    {"ErrClAccountInUse", "The cloud account is in use"},
    {"ErrClTierInUse", "The cloud tier is in use"},
    {"ErrCollectionCreationFailed", "An error occurred while creating the collection"},
    {"ErrCollectionTierCreationFailed", "An error occurred while creating the collection tier"},
    {"ErrCollectionTierInUse", "The collection tier is in use"},
    {"ErrConfigNotFound", "Unable to find the configuration information in config store"},
    {"ErrConfigReadFailed", "An error occurred while reading the configuration"},
    {"ErrConfigWriteFailed", "An error occured while writing the configuration into config store"},
    {"ErrContactingAgentFailed", "An error occurred while contacting the agent"},
    {"ErrContactingDashAgentFailed", "An error occurred while contacting the dashboard agent"},
    {"ErrContactingAuthService", "An error occurred while contacting the authentication service"},
    {"ErrContactingPolicyService", "An error occurred while contacting the policy service"},
    {"ErrConatactingCollectorService", "An error occurred while contacting the collector service"},
    {"ErrContactingDashboardService", "An error occurred while contacting the dashboard service"},
    {"ErrConnectingKYRService", "An error occurred while connecting to the KYR service"},
    {"ErrDBAccessFailed", "An unknown error occurred while accessing the database"},
    {"ErrDBCorrupted", "The database is corrupted"},
    {"ErrDBUpdateFailed", "An error occurred while updating the database"},
    {"ErrDuplicateAgent", "The agent already exists"},
    {"ErrDuplicateClAccount", "The cloud account already exists"},
    {"ErrDuplicateClTier", "The cloud tier already exists"},
    {"ErrDuplicateCollection", "The collection already exists"},
    {"ErrDuplicatePolicy", "The policy already exists"},
    {"ErrESAccessFailed", "An error occurred while accessing the search index"},
    {"ErrESInitFailed", "An error occurred while initializing the search index"},
    {"ErrESPerformQueryFailed", "An error occurred while querying the search index"},
    {"ErrESUpdateFailed", "An error occurred while updating the search index"},
    {"ErrIncorrectClAccount", "The cloud account is incorrect"},
    {"ErrInitDBFailed", "An error occurred during initialization of database"},
    {"ErrInputError", "An error occurred while reading the input request"},
    {"ErrInternalError", "An internal error occurred"},
    {"ErrInvalidAgeRule", "The age rule is invalid"},
    {"ErrInvalidBucketName", "The bucket name is invalid"},
    {"ErrCloudServerNotReachable", "The cloud server is not reachable"},
    {"ErrInvalidCred", "The credentials are invalid"},
    {"ErrReloginRequired", "Please log in again"},
    {"ErrInvalidDN", "Invalid DN"},
    {"ErrInvalidFileNameRule", "The file name rule is invalid"},
    {"ErrInvalidFileSizeRule", "The file size rule is invalid"},
    {"ErrInvalidGroup", "The group is invalid"},
    {"ErrInvalidInput", "Input data is invalid"},
    {"ErrInvalidInputFormat", "Input data format is invalid"},
    {"ErrInvalidPathRule", "The path rule is invalid"},
    {"ErrInvalidPolicyFormat", "The policy format is invalid"},
    {"ErrInvalidRoleType", "Role type is invalid"},
    {"ErrDuplicateRole", "The role already exists"},
    {"ErrInvalidRuleOperation", "The rule operation is invalid"},
    {"ErrInvalidRuleType", "The rule type is invalid"},
    {"ErrInvalidSchedule", "The schedule is invalid"},
    {"ErrInvalidScheduleFrequency", "The schedule frequency is invalid"},
    {"ErrInvalidUser", "Invalid user"},
    {"ErrProxyUserNotConfigured", "The proxy user is not configured"},
    {"ErrMarshallingFailed", "An error occured while marshalling the data"},
    {"ErrNoRunningJobs", "There are no running jobs"},
    {"ErrNoSuchEntry", "No such entry exists"},
    {"ErrPolicyInUse", "The policy is in use"},
    {"ErrReadingAgentPort", "An error occurred while reading the agent port"},
    {"ErrReadingLogLevel", "An error occurred while reading the log level"},
    {"ErrReadingRestResponse", "An error occurred while reading the REST response"},
    {"ErrReadingServiceResponse", "An error occurred while reading the service response"},
    {"ErrTokenExpired", "Token is invalid or expired"},
    {"ErrUnableToCreateNewRequest", "Unable to create a new request"},
    {"ErrUndefined", "An unknown error occurred"},
    {"ErrUnknown", "An unknown error occurred"},
    {"ErrUnknownAgent", "The agent is unknown"},
    {"ErrUnknownClAccount", "The cloud account is unknown"},
    {"ErrUnknownClTier", "The cloud tier is unknown"},
    {"ErrUnknownCollection", "The collection is unknown"},
    {"ErrUnknownPolicy", "The policy is unknown"},
    {"ErrUnknownRunInfo", "The run information is unknown"},
    {"ErrUnknownVolume", "The volume is unknown"},
    {"ErrUnmarshallingFailed", "An error occurred while unmarshalling the data"},
    {"ErrUnsupportedAgentCapability", "The agent capability is not supported"},
    {"ErrUplAgentFailedToGetHostName", "The upload agent failed to get the host name"},
    {"ErrUplAgentIncorrectJobData", "The upload agent received incorrect job data"},
    {"ErrUplAgentIncorrectPolicyData", "The upload agent received incorrect policy data"},
    {"ErrUplAgentJsonMarshalError", "The upload agent failed to marshal JSON data"},
    {"ErrUplAgentPoolNameFindFailed", "The upload agent failed to find the pool name"},
    {"ErrUplAgentPrimaryVolNotSpecified", "The primary volume is not specified"},
    {"ErrUplAgentSecNameAndSuffixNotSpecified", "The secondary name and suffix are not specified"},
    {"ErrUplAgentSendToCIFSFailed", "The upload agent failed to send to CIFS"},
    {"ErrUplAgentServerNotSpecified", "The server is not specified"},
    {"ErrUplAgentTierDeletionFailed", "The upload agent failed to delete the tier"},
    {"ErrUplAgentTierDoesNotExist", "The tier does not exist"},
    {"ErrUplAgentVolumeInQRN", "The volume is in quarantine"},
    {"ErrUplAgentVolumeCreateFailed", "The upload agent failed to create the volume"},
    {"ErrVolumeModificationNotAllowed", "Modification of the volume is not allowed"},
    {"ErrVolumeNameTooBig", "The volume name is too long"},
    {"ErrWritingAgentPort", "An error occurred while writing the agent port"},
    {"ErrWritingLogLevel", "An error occurred while writing the log level"},
    {"ErrEncryptPolicyNotFound", "The encryption policy was not found"},
    {"ErrTelAgentIncorrectJobData", "The telemetry agent received incorrect job data"},
    {"ErrContactingTelemetryAgent", "An error occurred while contacting the telemetry agent"},
    {"ErrOpeningTelConf", "An error occurred while opening the telemetry configuration"},
    {"ErrTelConfigWriteFailed", "An error occurred while writing the telemetry configuration"},
    {"ErrTelAgentGuidNotFound", "The telemetry agent GUID was not found"},
    {"ErrDashAgentScriptNotFound", "The dashboard agent script was not found"},
    {"ErrDashAgentFailedToFetchHealth", "The dashboard agent failed to fetch the health status"},
};

// Code to HTTP status, kept apart from the message table, so neither list limits the other.
// ErrTokenInvalidOrExpired gets 401 here, while the message table lists ErrTokenExpired, which has
// no row here and so gets 500. ErrS3ConnectionFailed and ErrObjectCorrupted have a status but no
// user message. Rows are scanned in order and the first match wins; two rows per line is layout
// only.
constexpr struct {
  std::string_view code;
  int status;
} kHTTPStatus[] = {
    {"ErrAccessDenied", 401},       {"ErrTokenInvalidOrExpired", 401},
    {"ErrInvalidDN", 403},          {"ErrInvalidUser", 403},
    {"ErrInputError", 400},         {"ErrInvalidInput", 400},
    {"ErrInvalidInputFormat", 400}, {"ErrInvalidRoleType", 400},
    {"ErrMarshallingFailed", 400},  {"ErrUnmarshallingFailed", 400},
    {"ErrDBAccessFailed", 429},     {"ErrDBUpdateFailed", 429},
    {"ErrS3ConnectionFailed", 429}, {"ErrObjectCorrupted", 503},
};

// Built once at start-up, read-only afterwards.
const std::unordered_map<std::string_view, std::string_view>& Table() {
  // The function-local static is set up once, on the first call, and C++ runs that set-up exactly
  // once even when several threads make the first call together. The map is allocated with new and
  // never deleted, so it stays usable for lookups made while other statics are being destroyed.
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    // Each row is inserted under its code; emplace leaves an existing key untouched, so if a code
    // were listed twice, the earlier row's message would be the one found.
    for (const Row& r : kCodeTable) m->emplace(r.code, r.message);
    return m;
  }();
  // The reference is const, so every caller can only read the map after it is built.
  return *table;
}

}  // namespace

// Looks the code up by its exact, case-sensitive text. A code the table lacks, such as
// ErrCreateFailed, which the header declares, gives the fixed "Unknown internal error occurred".
// The found message is copied into a new string.
std::string UserMessage(const ErrorCodeT& code) {
  auto it = Table().find(code.String());
  if (it == Table().end()) return "Unknown internal error occurred";
  return std::string(it->second);
}

// The array's length, fixed at compile time; it counts rows, not map entries, so a repeated code
// would still count twice here.
size_t CodeTableSize() { return std::size(kCodeTable); }

// A linear scan of the 14 status rows, comparing the whole case-sensitive text: "ErrInvalidInput"
// gives 400, but "errinvalidinput" gives 500. Any code without a row, the empty code included,
// gets 500.
int ErrorCodeT::GetHTTPError() const {
  for (const auto& row : kHTTPStatus) {
    if (row.code == code_) return row.status;
  }
  return 500;
}

}  // namespace ktserr
