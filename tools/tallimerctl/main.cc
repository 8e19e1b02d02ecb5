// tallimerctl: the operators' tool for provisioning and checking a Tallimer host: its RSA key
// pair, the wrapped data key, sealed credentials, configuration parameters, the log level, the
// consumer's positions, and events for smoke tests and replays.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "klog/klog.h"

namespace ctl {

// The table that main dispatches on. Each entry gives the name, a one-line summary for the
// overview, the full usage text printed for --help, the grammar handed to ParseArgs, and the
// function to run. In each grammar, the first list holds options the command reads with a value
// (args.Value) and the second holds the flags it checks in args.flags. Examples are keygen's "out"
// and "bits" against "force", and status's "json".
const std::vector<Command>& Commands() {
  // Built once, on the first call, as a function-local static. Its order is the order in which
  // Overview lists the commands, and main takes the first entry whose name matches. Each usage
  // text is written with fputs and no newline is added, so every one ends in "\n". Summaries are
  // printed on one overview line after the padded name, so they need to stay short.
  static const std::vector<Command> kCommands = {
      {"keygen",
       "make the host's RSA key pair",
       "usage: tallimerctl keygen --out DIR [--bits N] [--force]\n"
       "\n"
       "Makes an RSA key pair (3072 bits unless --bits says otherwise, at least 2048) and\n"
       "writes DIR/eprivatekey.pem (PKCS #1 PEM, unencrypted, mode 0600) and\n"
       "DIR/epublickey.pem. Existing files are kept unless --force is given. The service\n"
       "reads eprivatekey.pem from /etc/opt/dravel/kyr/certs (or /certs when that is\n"
       "missing); keep the public key for wrap-key.\n",
       {{"out", "bits"}, {"force"}},
       RunKeygen},
      {"wrap-key",
       "make a data key and store it wrapped",
       "usage: tallimerctl wrap-key --public PEM (--param kyrkey | --uuid UUID | --file PATH)\n"
       "                            [--key-out FILE] [--force]\n"
       "\n"
       "Makes a random AES-256 data key, wraps it with RSA-OAEP (SHA-256, MGF1-SHA-256, no\n"
       "label) under the public key and stores the wrapped bytes in the parameter (normally\n"
       "kyrkey), in the server-key node of a server UUID, or in a file (the service reads\n"
       ".creds/.encKYRKey in its working directory; written mode 0600). --key-out writes a\n"
       "copy of the wrapped key to FILE as well. The clear data key is never written.\n"
       "A place that holds a wrapped key already is replaced only with --force: credentials\n"
       "sealed under the old key must be set again with set-secret afterwards.\n",
       {{"public", "param", "uuid", "file", "key-out"}, {"force"}},
       RunWrapKey},
      {"set-secret",
       "seal a credential under the data key and store it",
       "usage: tallimerctl set-secret NAME --private PEM [--from-file F]\n"
       "                              [--param kyrkey | --uuid UUID | --file PATH]\n"
       "\n"
       "Reads a credential from standard input (or F; a terminal is read without echo; one\n"
       "trailing line break is dropped), unwraps the data key with the private key PEM, seals\n"
       "the credential with AES-GCM and stores it in parameter NAME (e.g. db_cred). The\n"
       "wrapped data key is taken where the service takes it (server-key node of $UUID when\n"
       "set, else parameter kyrkey, else .creds/.encKYRKey) unless a place is named.\n"
       "The credential is never accepted on the command line.\n",
       {{"private", "from-file", "param", "uuid", "file"}, {}},
       RunSetSecret},
      {"get",
       "print a parameter",
       "usage: tallimerctl get NAME [--raw]\n"
       "\n"
       "Prints the value of a configuration parameter (creating it with its default when it\n"
       "does not exist yet, as the service does). Binary values (kyrkey, db_cred) are shown\n"
       "by length; --raw writes the exact bytes without a line break.\n",
       {{}, {"raw"}},
       RunGet},
      {"set",
       "write a parameter",
       "usage: tallimerctl set NAME VALUE\n"
       "       tallimerctl set NAME --from-file F [--force]\n"
       "\n"
       "Writes a configuration parameter. kyrkey and db_cred hold cipher bytes and are\n"
       "written by wrap-key and set-secret; --force writes them from a file as they are\n"
       "(e.g. to restore a backup taken with get --raw).\n",
       {{"from-file"}, {"force"}},
       RunSet},
      {"loglevel",
       "show or set the services' log level",
       "usage: tallimerctl loglevel [LEVEL]\n"
       "\n"
       "Without LEVEL prints the stored level; with it (panic, fatal, error, warn, info,\n"
       "debug or trace) stores it. Running services follow the change.\n",
       {{}, {}},
       RunLogLevel},
      {"produce",
       "send sample or given events, or replay dead letters, to a broker",
       "usage: tallimerctl produce [--brokers HOST:PORT] [--topic T] [--timeout S]\n"
       "                           (--sample chunk|file|metadata|job|all [--count N] | --file F\n"
       "                            | --replay F)\n"
       "\n"
       "Sends events to partition 0 of the topic (ReportingEvents unless --topic says\n"
       "otherwise) and waits until the broker acknowledged them (at most S seconds,\n"
       "default 30). --sample makes N events of the kind (all: N of each, fresh identifiers\n"
       "every run); --file sends each non-empty line of F (\"-\" = standard input) as one\n"
       "event; --replay sends the messages of a dead-letter file of the service (one JSON\n"
       "line each: value and key in base64) with their exact values and keys, in the\n"
       "file's order, to the topic each line names unless --topic is given; a message\n"
       "(topic, partition, offset) written twice to the file is sent once.\n"
       "Without --brokers the service's brokers are used as the service reaches them\n"
       "(kafkauri and kafkasecuremode, else KAFKA_URI and KAFKA_SECURE_MODE; in secure mode\n"
       "TLS with certs/rootCAs/SSCert.pem, certs/servercert.pem and certs/serverkey.pem\n"
       "in the working directory or under /etc/opt/dravel/kyr/); --brokers connects plainly.\n",
       {{"brokers", "topic", "sample", "count", "file", "replay", "timeout"}, {}},
       RunProduce},
      {"position",
       "show or move the consumer's Kafka and stored positions",
       "usage: tallimerctl position [--set N | --to-newest | --to-oldest] [--private PEM]\n"
       "\n"
       "Shows both positions of the offset group tallimer on ReportingEvents partition 0:\n"
       "the Kafka committed offset with its metadata, and the store's consumerOffsetTable\n"
       "row; and the offset a service started now begins at (the greater of the two,\n"
       "within the kept offsets; the newest when neither exists).\n"
       "--set N moves both to offset N (to read again from N, or to skip up to N);\n"
       "--to-newest skips everything kept, --to-oldest reads everything kept again. N must\n"
       "lie within the kept offsets (the newest is the next new one).\n"
       "Moving is refused while the service runs, as it would overwrite both: the tool\n"
       "takes the service as running when something accepts connections on this host's\n"
       "liveness port 8088, or when other sessions of the service's database login are\n"
       "connected to KYRReporting (a service on another host). Not seen: a service whose\n"
       "liveness listener could not bind on this host, and on another host one whose idle\n"
       "connections the server closed (wait_timeout) or, on SQL Server, any without VIEW\n"
       "SERVER STATE for the login. Stop the service before moving.\n"
       "Kafka and the database are reached as the service reaches them (kafkauri,\n"
       "kafkasecuremode and the TLS files; dburi, dbuser, db_cred and the dbsecure\n"
       "settings, or DB_URI, DB_USER, DB_PASS). db_cred is opened with the data key\n"
       "unwrapped under the private key PEM (as set-secret does), or without --private\n"
       "under the host's key where the service reads it.\n",
       {{"set", "private"}, {"to-newest", "to-oldest"}},
       RunPosition},
      {"status",
       "is the consumer keeping up and storing? (exit 0 healthy, 1 not)",
       "usage: tallimerctl status [--max-lag N] [--json] [--metrics HOST:PORT | --metrics-url "
       "URL]\n"
       "                          [--interval S] [--private PEM]\n"
       "\n"
       "Shows the positions of the offset group tallimer on ReportingEvents partition 0 (the\n"
       "Kafka committed offset with its metadata, the store's consumerOffsetTable row), the\n"
       "partition's oldest and newest offsets, the next offset the service consumes (the\n"
       "greater of the two positions, within the kept offsets) and the lag: newest - next.\n"
       "Then reads the service's metrics (http://127.0.0.1:8088/metrics unless --metrics or\n"
       "--metrics-url says otherwise; 2 s at most) and shows its stored records per kind,\n"
       "its handled offset, its own lag figures (in messages, and in time: how long the\n"
       "oldest event not stored yet has waited), how long ago it last read the newest\n"
       "offset, and whether it waits out a database outage.\n"
       "Exit status 0 when healthy; 1 when lagging (the lag is above --max-lag N; no limit\n"
       "without it), when not consuming, or when Kafka or the database cannot be read;\n"
       "2 for wrong usage. Not consuming: the service's metrics do not answer, or the lag\n"
       "is above 0 while the service has not handled the newest record and its handled\n"
       "offset (or count of consumed messages) did not move between two readings S seconds\n"
       "apart (--interval, default 2).\n"
       "--json prints one JSON object instead, with the keys\n"
       "group, topic, partition, oldest, newest, committed, committed_metadata, stored,\n"
       "next, lag, max_lag, service {url, answering, error, records_stored, lag,\n"
       "lag_seconds, newest_offset_age_seconds, db_outage_waiting, handled_offset,\n"
       "progressed}, healthy, lagging, consuming, problems; null where a figure is\n"
       "unknown (newest_offset_age_seconds -1: never read).\n"
       "Kafka and the database are reached as position reaches them (see position --help).\n",
       {{"max-lag", "metrics", "metrics-url", "interval", "private"}, {"json"}},
       RunStatus},
  };
  // The reference is to the static table, so it stays valid for the whole run and callers may keep
  // it.
  return kCommands;
}

namespace {

// Prints the general usage: the command list built from Commands() and the notes on parameters and
// exit status. main sends it to stdout when help is asked for, and to stderr when the command is
// missing or unknown.
void Overview(std::FILE* out) {
  std::fprintf(out,
               "usage: tallimerctl COMMAND [options]   (tallimerctl COMMAND --help for details)\n"
               "\n"
               "Commands:\n");
  // %-11s pads each name to 11 columns. The longest name, "set-secret", has 10 characters, so with
  // the following blank every summary starts in the same column and at least two blanks from its
  // name.
  for (const Command& c : Commands()) std::fprintf(out, "  %-11s %s\n", c.name, c.summary);
  // The exit codes listed here (0, 1, 2) are the ones the commands return through kOK, kFailed and
  // kUsage.
  std::fprintf(out,
               "\n"
               "Parameters are read and written over the service's own ZooKeeper session: servers\n"
               "from ZK_URI, TLS files certs/rootCAs/SSCert.pem, certs/servercert.pem and\n"
               "certs/serverkey.pem in the working directory (or under /etc/opt/dravel/kyr/),\n"
               "digest credential from ZK_DIGEST_USER and ZK_DIGEST_PASSWORD_FILE.\n"
               "Exit status: 0 done, 1 failed, 2 wrong usage.\n");
}

}  // namespace
}  // namespace ctl

// argv[1] picks the command. Its options start at argv[2], and the value returned by the command's
// function becomes the exit status.
int main(int argc, char** argv) {
  using namespace ctl;
  // With no command at all, the overview goes to stderr and the exit status is kUsage.
  if (argc < 2) {
    Overview(stderr);
    return kUsage;
  }
  const std::string name = argv[1];
  // The help forms are answered before the table is searched, so "help" is never looked up as a
  // command name.
  if (name == "--help" || name == "-h" || name == "help") {
    Overview(stdout);
    return kOK;
  }
  // Names are compared exactly, so a prefix or different case of a command name is not recognized
  // and falls through to the unknown-command message.
  for (const Command& c : Commands()) {
    if (name != c.name) continue;
    Args args;
    // ParseArgs starts at index 2 and checks the words against this command's grammar. Any error
    // it reports is a usage mistake and exits with kUsage.
    if (ktserr::Err err = ParseArgs(argc, argv, 2, c.grammar, &args)) {
      return Complain(c.name, err.Text(), kUsage);
    }
    // --help is honoured only once ParseArgs has accepted the whole line. It prints just this
    // command's usage to stdout and runs nothing.
    if (args.flags.count("help")) {
      std::fputs(c.usage, stdout);
      return kOK;
    }
    // The libraries log through klog; the tool reports for itself, so keep their lines (and the
    // logger's own configuration-store lookup) out of its output.
    klog::KlogInit(klog::Logger{stderr, "panic", "tallimerctl"});
    // Whatever the command returns becomes the process exit status.
    return c.run(args);
  }
  // No entry matched. The unknown name is reported, followed by the overview, and the exit status
  // is kUsage.
  std::fprintf(stderr, "tallimerctl: unknown command \"%s\"\n\n", name.c_str());
  Overview(stderr);
  return kUsage;
}
