// The component table, written from the configuration structures of the collector's components
// (core and contrib): receivers otlp, syslog, tcplog, udplog, filelog, windowseventlog, journald,
// hostmetrics, prometheus, fluentforward, statsd, docker_stats, nop; processors filter,
// transform, attributes, resource, redaction, probabilistic_sampler, tail_sampling,
// memory_limiter, k8sattributes, resourcedetection, batch, logstransform; exporters otlp,
// otlphttp, prometheusremotewrite, loki, datadog, splunk_hec, kafka, elasticsearch, debug, nop,
// file; connector forward; extensions basicauth, bearertokenauth, headers_setter, health_check,
// pprof, zpages.
//
// Settings are written as paths: "tls.ca_file" is the key ca_file inside tls; "*" stands for any
// key (header names, attribute names); "**" as the last step allows anything below; "[]" steps
// into every element of a list; a ":list" suffix says the value must be a list.
#include "server/internal/configgen/reference.h"

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

namespace dovretan::configgen {

namespace {

// One level of the settings tree.
struct Node {
  // The transparent comparator lets find() take other string types without building a std::string.
  // An exact name here wins over the "*" node when both could match a key.
  std::map<std::string, std::shared_ptr<Node>, std::less<>> kids;
  std::shared_ptr<Node> any;   // "*": every other key
  std::shared_ptr<Node> item;  // "[]": the elements of a list
  bool open = false;           // "**": anything below
  bool list = false;           // the value must be a list
};

// A value check: the texts at path (or every text of the list there) must be one of values.
struct OneOf {
  // Kept whole because it is what the problem message prints; the lookup itself uses steps, which
  // stays empty until the last pass of BuildTable.
  std::string path;
  std::vector<std::string> values;
  std::vector<std::string> steps = {};  // path split at its dots (filled when the table is built)
};

}  // namespace

// What the table knows about one component type. It sits outside the unnamed namespace because
// FindComponent, Carried and Signals have it in their signatures, and callers hold pointers into
// the table rather than copies.
struct ComponentRef {
  ComponentKind kind;
  // Both names lead to the same entry in Table::by_type, so a rule written once holds for either
  // spelling.
  std::string type, alias;  // alias: the type's newer name, "" when it has none
  // When false, CheckComponent reports that one fact and skips the setting checks, while
  // HasUnknownKeys and DropUnknownKeys still use the settings tree.
  bool carried = true;
  // Signal names as they appear at the start of a pipeline id. An empty list, as the extensions
  // have, makes CheckReferenceRules skip the signal check.
  std::vector<std::string> signals;
  Node root;
  // Each entry: alternatives, one of which must be present ("protocols.grpc|protocols.http"),
  // and the same paths split at their dots.
  std::vector<std::vector<std::string>> required;
  // Indexed like required: first the rule, then the alternative, then the step.
  // "protocols.grpc|protocols.http" becomes {{protocols, grpc}, {protocols, http}}. CheckComponent
  // walks both vectors with one index, so they must keep the same length and order.
  std::vector<std::vector<std::vector<std::string>>> required_steps;
  // A rule here limits only values that are present; a setting that must exist also needs an entry
  // in required.
  std::vector<OneOf> one_of;
};

namespace {

// Splits text at sep and drops empty pieces, so repeated, leading or trailing separators do no
// harm: "a  b " gives {a, b} and an empty text gives nothing. The table relies on this because its
// strings are glued together with spare spaces.
std::vector<std::string> Words(std::string_view text, char sep = ' ') {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    // When the last piece ends at text.size(), this moves pos one past it, which is what ends the
    // loop.
    pos = end + 1;
  }
  return out;
}

// Adds one setting path to the tree, creating the nodes it lacks and reusing those already there,
// so "tls.ca_file" and "tls.ca_pem" share the tls node. It only adds nodes and sets flags, so the
// order in which paths are added does not matter.
void AddPath(Node& root, const std::string& spec) {
  std::string path = spec;
  bool list = false;
  // The suffix needs at least one character in front of it, hence more than 5. It has to come off
  // before the split, or the last step would become a key such as "include:list".
  if (path.size() > 5 && path.compare(path.size() - 5, 5, ":list") == 0) {
    list = true;
    path.resize(path.size() - 5);
  }
  Node* n = &root;
  for (const std::string& step : Words(path, '.')) {
    if (step == "**") {
      // "**" creates no node of its own but opens the one reached so far: "cors.**" opens cors,
      // and a bare "**" opens the root, which turns off key checking for the whole component.
      n->open = true;
      break;
    }
    std::shared_ptr<Node>* slot = nullptr;
    if (step == "*") {
      slot = &n->any;
    } else if (step == "[]") {
      slot = &n->item;
    } else {
      slot = &n->kids[step];
    }
    // Creating the node through the slot pointer lets the three kinds of step share this code.
    if (!*slot) *slot = std::make_shared<Node>();
    n = slot->get();
  }
  // The flag belongs to the last node of the path and is never cleared, so "headers:list" followed
  // by "headers.[].key" leaves headers a list whose elements are checked too.
  n->list = n->list || list;
}

// Turns letters such as "LMT" into signal names. The result comes out as logs, metrics, traces
// whatever the order of the letters, and other letters are ignored.
std::vector<std::string> SignalsOf(std::string_view letters) {
  std::vector<std::string> out;
  if (letters.find('L') != std::string_view::npos) out.emplace_back("logs");
  if (letters.find('M') != std::string_view::npos) out.emplace_back("metrics");
  if (letters.find('T') != std::string_view::npos) out.emplace_back("traces");
  return out;
}

// Settings shared by several components.
constexpr const char* kTLSClient =
    "tls.insecure tls.insecure_skip_verify tls.ca_file tls.ca_pem tls.cert_file tls.cert_pem "
    "tls.key_file tls.key_pem tls.server_name_override tls.min_version tls.max_version "
    "tls.cipher_suites:list tls.curve_preferences:list tls.include_system_ca_certs_pool "
    "tls.reload_interval tls.tpm.** ";
// This string and its neighbours end in a space on purpose: the table joins them with +, and
// without it the last path of one would merge with the first path of the next.
constexpr const char* kTLSServer =
    "tls.ca_file tls.ca_pem tls.cert_file tls.cert_pem tls.key_file tls.key_pem "
    "tls.client_ca_file tls.client_ca_file_reload tls.min_version tls.max_version "
    "tls.cipher_suites:list tls.curve_preferences:list tls.include_system_ca_certs_pool "
    "tls.reload_interval tls.tpm.** ";
constexpr const char* kHelper = "timeout sending_queue.** retry_on_failure.** ";
constexpr const char* kHTTPClient =
    "endpoint headers.* compression auth.authenticator proxy_url read_buffer_size "
    "write_buffer_size max_idle_conns max_idle_conns_per_host max_conns_per_host "
    "idle_conn_timeout disable_keep_alives http2_read_idle_timeout http2_ping_timeout "
    "cookies.** compression_params.** force_attempt_http2 middlewares.** ";
constexpr const char* kGRPCClient =
    "endpoint headers.* compression auth.authenticator keepalive.** read_buffer_size "
    "write_buffer_size wait_for_ready balancer_name authority user_agent middlewares.** ";
constexpr const char* kStanza = "attributes.* resource.* operators.** storage retry_on_failure.** ";
constexpr const char* kMultiline =
    "multiline.line_start_pattern multiline.line_end_pattern "
    "multiline.omit_pattern ";
// The action objects of the attributes and resource processors (their non-empty list is checked
// by EmptyRequiredList).
constexpr const char* kAttrAction =
    "[].key [].action [].value.** [].from_attribute [].from_context [].pattern "
    "[].converted_type ";

// Puts prefix directly in front of each path and adds no dot, so the caller supplies the joint:
// "tcp." with "encoding" gives "tcp.encoding", while "log_statements" with ":list" gives
// "log_statements:list". The result ends in a space, ready for further joining.
std::string Prefixed(const std::string& prefix, std::string_view paths) {
  std::string out;
  for (const std::string& p : Words(paths)) out += prefix + p + " ";
  return out;
}

// refs owns the entries and by_type points into them. Because each entry is its own heap object,
// those pointers stay valid when refs grows and when BuildTable hands the table back.
struct Table {
  std::vector<std::unique_ptr<ComponentRef>> refs;
  std::map<std::pair<ComponentKind, std::string>, const ComponentRef*> by_type;

  // Registers a component and returns its entry so that the caller can set one_of or carried on
  // it. In paths and required a space separates items; in required, "|" separates alternatives, so
  // "endpoint token" demands both settings while "endpoints|cloudid" demands either.
  ComponentRef& Add(ComponentKind kind, std::string type, std::string alias, std::string_view sig,
                    const std::string& paths, std::string_view required = "") {
    auto ref = std::make_unique<ComponentRef>();
    ref->kind = kind;
    ref->type = std::move(type);
    ref->alias = std::move(alias);
    ref->signals = SignalsOf(sig);
    for (const std::string& p : Words(paths)) AddPath(ref->root, p);
    for (const std::string& r : Words(required)) ref->required.push_back(Words(r, '|'));
    // Taken before the move below; moving the unique_ptr leaves the entry at the same address, so
    // this reference and the map's pointers remain good.
    ComponentRef& out = *ref;
    // The kind is part of the key, which is how otlp can be both a receiver and an exporter with
    // different settings. A second Add with the same kind and type would replace the mapping.
    by_type[{kind, out.type}] = &out;
    if (!out.alias.empty()) by_type[{kind, out.alias}] = &out;
    refs.push_back(std::move(ref));
    return out;
  }
};

// Builds every entry, then splits the rule paths in a final pass. To accept a new setting, add its
// path to the component's string here; a key without a path is reported by CheckComponent and
// erased by DropUnknownKeys.
Table BuildTable() {
  using K = ComponentKind;
  Table t;
  // Copies as std::string, because two const char* values cannot be joined with +.
  const std::string tls_client = kTLSClient, helper = kHelper, http = kHTTPClient,
                    grpc = kGRPCClient, stanza = kStanza, multiline = kMultiline;

  // Receivers.
  const std::string grpc_server =
      "endpoint transport max_recv_msg_size_mib max_concurrent_streams read_buffer_size "
      "write_buffer_size keepalive.** auth.** include_metadata middlewares.** " +
      std::string(kTLSServer);
  const std::string http_server =
      "endpoint cors.** auth.** max_request_body_size include_metadata compression_algorithms:list "
      "response_headers.* traces_url_path metrics_url_path logs_url_path read_timeout "
      "read_header_timeout write_timeout idle_timeout keep_alives_enabled middlewares.** " +
      std::string(kTLSServer);
  t.Add(K::kReceiver, "otlp", "", "LMT",
        Prefixed("protocols.grpc.", grpc_server) + Prefixed("protocols.http.", http_server) +
            "protocols.grpc protocols.http",
        "protocols.grpc|protocols.http");
  const std::string tcp_block =
      "listen_address max_log_size add_attributes encoding "
      "one_log_per_packet preserve_leading_whitespaces "
      "preserve_trailing_whitespaces " +
      multiline + std::string(kTLSServer);
  const std::string udp_block =
      "listen_address add_attributes encoding one_log_per_packet "
      "preserve_leading_whitespaces preserve_trailing_whitespaces "
      "async.** " +
      multiline;
  // Two rules: protocol must be set, and so must a listen address under tcp or under udp. The same
  // blocks serve tcplog and udplog below, where they sit at the top level without a prefix.
  t.Add(K::kReceiver, "syslog", "", "L",
        "protocol location enable_octet_counting max_octets allow_skip_pri_header "
        "non_transparent_framing_trailer on_error " +
            stanza + Prefixed("tcp.", tcp_block) + Prefixed("udp.", udp_block),
        "protocol tcp.listen_address|udp.listen_address")
      .one_of = {{"protocol", {"rfc3164", "rfc5424"}}};
  t.Add(K::kReceiver, "tcplog", "", "L", stanza + tcp_block, "listen_address");
  t.Add(K::kReceiver, "udplog", "", "L", stanza + udp_block, "listen_address");
  t.Add(K::kReceiver, "filelog", "file_log", "L",
        stanza + multiline +
            "include:list exclude:list exclude_older_than start_at force_flush_period encoding "
            "include_file_name include_file_path include_file_name_resolved "
            "include_file_path_resolved include_file_owner_name include_file_owner_group_name "
            "include_file_record_number poll_interval fingerprint_size initial_buffer_size "
            "max_log_size max_concurrent_files max_batches delete_after_read acquire_fs_lock "
            "header.** ordering_criteria.** preserve_leading_whitespaces "
            "preserve_trailing_whitespaces compression",
        "include")
      .one_of = {{"start_at", {"beginning", "end"}}};
  t.Add(K::kReceiver, "windowseventlog", "windows_event_log", "L",
        stanza +
            "channel ignore_channel_errors max_reads start_at poll_interval max_events_per_poll "
            "wait_timeout event_driven_scraping raw event_data_format include_log_record_original "
            "suppress_rendering_info exclude_providers:list remote.** query path "
            "resolve_sids.** discover_domain_controllers",
        "channel")
      .one_of = {{"start_at", {"beginning", "end"}}};
  t.Add(K::kReceiver, "journald", "", "L",
        stanza +
            "directory files:list start_at units:list matches.** priority grep identifiers:list "
            "dmesg all namespace convert_message_bytes root_path journalctl_path",
        "")
      .one_of = {
      {"start_at", {"beginning", "end"}},
      {"priority", {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"}}};
  // Only the scraper names are checked, not what is inside them: "scrapers.cpu" takes anything,
  // while an unlisted name is reported as an invalid key of 'scrapers'.
  std::string scrapers;
  for (const char* s : {"cpu", "disk", "load", "filesystem", "memory", "network", "paging",
                        "processes", "process", "system", "nfs"}) {
    scrapers += std::string("scrapers.") + s + ".** ";
  }
  // The "+" in "scrapers+" demands at least one entry, so "scrapers: {}" is reported as missing.
  // Without the mark an empty map would count as set.
  t.Add(K::kReceiver, "hostmetrics", "host_metrics", "M",
        "collection_interval initial_delay timeout root_path metadata_collection_interval " +
            scrapers,
        "scrapers+");
  // The second rule asks for job_name in every element of scrape_configs. It does not hurt a setup
  // that uses only target_allocator, because Present lets a "[]" rule pass when the list is
  // absent.
  t.Add(K::kReceiver, "prometheus", "", "M",
        "config.global.** config.scrape_config_files:list config.scrape_configs:list "
        "config.scrape_configs.[].** target_allocator.** use_start_time_metric "
        "start_time_metric_regex trim_metric_suffixes report_extra_metrics buffer_period "
        "buffer_count api_server.**",
        "config.scrape_configs|target_allocator config.scrape_configs.[].job_name");
  t.Add(K::kReceiver, "fluentforward", "", "L", "endpoint", "endpoint");
  t.Add(K::kReceiver, "statsd", "", "M", "**");
  t.Add(K::kReceiver, "docker_stats", "", "M", "**");
  // No paths at all means that no setting is allowed, so every key is unknown. That is the
  // opposite of "**", used for the two receivers above.
  t.Add(K::kReceiver, "nop", "", "LMT", "");

  // Processors.
  t.Add(K::kProcessor, "filter", "", "LMT",
        "error_mode action logs.log_record:list logs.resource:list logs.include.** "
        "logs.exclude.** metrics.metric:list metrics.datapoint:list metrics.resource:list "
        "metrics.include.** metrics.exclude.** metrics.regexp.** traces.span:list "
        "traces.spanevent:list traces.resource:list spans.** profiles.profile:list "
        "profiles.resource:list log_conditions.** metric_conditions.** trace_conditions.** "
        "profile_conditions.**")
      .one_of = {{"error_mode", {"ignore", "silent", "propagate"}}, {"action", {"drop", "keep"}}};
  std::string statements;
  for (const char* s :
       {"trace_statements", "metric_statements", "log_statements", "profile_statements"}) {
    // The tail pieces start with ":list" or ".[]" so that they attach to the name itself, giving
    // "log_statements:list", "log_statements.[].context" and so on.
    statements += Prefixed(std::string(s),
                           ":list .[].context .[].statements:list .[].conditions:list "
                           ".[].error_mode") +
                  " ";
  }
  t.Add(K::kProcessor, "transform", "", "LMT", "error_mode " + statements).one_of = {
      {"error_mode", {"ignore", "silent", "propagate"}}};
  // The shared action paths start at "[]", so the prefix names the list that holds them:
  // "actions." here and "attributes." for the resource processor. "[].value.**" leaves the value
  // free, so it may be a map or a list.
  t.Add(K::kProcessor, "attributes", "", "LMT",
        Prefixed("actions.", kAttrAction) + "actions:list include.** exclude.**");
  t.Add(K::kProcessor, "resource", "", "LMT",
        Prefixed("attributes.", kAttrAction) + "attributes:list");
  t.Add(K::kProcessor, "redaction", "", "LMT",
        "allow_all_keys allowed_keys:list ignored_keys:list blocked_key_patterns:list "
        "blocked_values:list allowed_values:list redact_all_types hash_function hmac_key summary "
        "url_sanitizer.** db_sanitizer.**")
      .one_of = {{"summary", {"debug", "info", "silent"}}};
  t.Add(K::kProcessor, "probabilistic_sampler", "", "LT",
        "sampling_percentage hash_seed mode fail_closed sampling_precision attribute_source "
        "from_attribute sampling_priority")
      .one_of = {{"mode", {"hash_seed", "equalizing", "proportional"}},
                 {"attribute_source", {"traceID", "record"}}};
  t.Add(K::kProcessor, "tail_sampling", "", "T",
        "decision_wait num_traces expected_new_traces_per_sec decision_cache.** "
        "sample_on_first_match block_on_overflow maximum_trace_size_bytes policies:list "
        "policies.[].**");
  // The numeric limits of this type are compared separately at the end of CheckComponent, since
  // the table can only express names, shapes and texts.
  t.Add(K::kProcessor, "memory_limiter", "", "LMT",
        "check_interval limit_mib spike_limit_mib limit_percentage spike_limit_percentage "
        "min_gc_interval_when_soft_limited min_gc_interval_when_hard_limited "
        "max_gc_interval_when_soft_limited max_gc_interval_when_hard_limited",
        "check_interval limit_mib|limit_percentage");
  // extract.metadata is a list, and CheckComponent tests each of its elements against the names
  // below, so one wrong name yields one problem.
  t.Add(K::kProcessor, "k8sattributes", "k8s_attributes", "LMT",
        "auth_type passthrough extract.metadata:list extract.labels.** extract.annotations.** "
        "extract.otel_annotations extract.deployment_name_from_replicaset filter.** "
        "pod_association.** exclude.** wait_for_metadata wait_for_metadata_timeout "
        "watch_sync_period pod_delete_grace_period")
      .one_of = {
      {"auth_type", {"none", "serviceAccount", "kubeConfig", "tls"}},
      {"extract.metadata",
       Words("k8s.namespace.name k8s.pod.name k8s.pod.uid k8s.pod.hostname k8s.pod.start_time "
             "k8s.pod.ip k8s.deployment.name k8s.deployment.uid k8s.replicaset.name "
             "k8s.replicaset.uid k8s.daemonset.name k8s.daemonset.uid k8s.statefulset.name "
             "k8s.statefulset.uid k8s.job.name k8s.job.uid k8s.cronjob.name k8s.cronjob.uid "
             "k8s.node.name k8s.node.uid k8s.container.name container.id container.image.name "
             "container.image.tag container.image.tags container.image.repo_digests "
             "service.namespace service.name service.version service.instance.id "
             "k8s.cluster.uid")}};
  // This one string supplies both the settings block allowed for each detector and the names
  // allowed in the detectors list. A detector added here gets both.
  const std::string detectors =
      "env system docker gcp ec2 ecs eks elasticbeanstalk lambda azure aks consul heroku "
      "hetzner openshift oraclecloud k8snode kubeadm akamai scaleway vultr";
  std::string detector_blocks;
  for (const std::string& d : Words(detectors)) detector_blocks += d + ".** ";
  t.Add(K::kProcessor, "resourcedetection", "resource_detection", "LMT",
        "detectors:list override timeout fail_on_missing_metadata attributes:list " +
            detector_blocks + Prefixed("", http),
        "detectors")
      .one_of = {{"detectors", Words(detectors)}};
  t.Add(K::kProcessor, "batch", "", "LMT",
        "timeout send_batch_size send_batch_max_size metadata_keys:list "
        "metadata_cardinality_limit");
  // The paths still matter although the type is not carried: the functions that look for or drop
  // unknown keys do not consult carried.
  t.Add(K::kProcessor, "logstransform", "", "L", "operators.** storage retry_on_failure.**")
      .carried = false;

  // Exporters.
  t.Add(K::kExporter, "otlp", "otlp_grpc", "LMT", grpc + tls_client + helper, "endpoint").one_of = {
      {"compression",
       {"gzip", "zlib", "deflate", "snappy", "x-snappy-framed", "zstd", "lz4", "none", ""}}};
  // Any one of the four endpoints satisfies the rule. The "" among the compression values accepts
  // an empty text; CheckComponent leaves it out of the list it prints.
  t.Add(K::kExporter, "otlphttp", "otlp_http", "LMT",
        http + tls_client + helper +
            "traces_endpoint metrics_endpoint logs_endpoint profiles_endpoint encoding",
        "endpoint|traces_endpoint|metrics_endpoint|logs_endpoint")
      .one_of = {
      {"compression",
       {"gzip", "zlib", "deflate", "snappy", "x-snappy-framed", "zstd", "lz4", "none", ""}},
      {"encoding", {"proto", "json"}}};
  t.Add(K::kExporter, "prometheusremotewrite", "prometheus_remote_write", "M",
        http + tls_client + helper +
            "external_labels.* namespace resource_to_telemetry_conversion.enabled "
            "remote_write_queue.** wal.** target_info.enabled export_created_metric.enabled "
            "add_metric_suffixes max_batch_size_bytes send_metadata",
        "endpoint");
  t.Add(K::kExporter, "loki", "", "L", "**").carried = false;
  t.Add(K::kExporter, "datadog", "", "LMT",
        "api.key api.site api.fail_on_invalid_key hostname host_metadata.enabled "
        "host_metadata.hostname_source host_metadata.tags:list host_metadata.reporter_period "
        "metrics.** traces.** logs.** hostname_detection_timeout only_metadata " +
            helper,
        "api.key");
  t.Add(K::kExporter, "splunk_hec", "", "LMT",
        http + tls_client + helper +
            "token source sourcetype index log_data_enabled profiling_data_enabled "
            "disable_compression max_content_length_logs max_content_length_metrics "
            "max_content_length_traces splunk_app_name splunk_app_version "
            "hec_metadata_to_otel_attrs.** otel_to_hec_fields.** health_path "
            "health_check_enabled max_event_size use_multi_metric_format heartbeat.** "
            "telemetry.**",
        "endpoint token");
  // Value lists exist only for the SASL mechanism and for the logs and metrics encodings. The
  // other encoding settings, such as traces.encoding, are accepted with any text.
  t.Add(K::kExporter, "kafka", "", "LMT",
        "brokers:list resolve_canonical_bootstrap_servers_only protocol_version client_id rack_id "
        "conn_idle_timeout dial_timeout metadata.** auth.sasl.mechanism auth.sasl.username "
        "auth.sasl.password auth.sasl.version auth.sasl.aws_msk.** auth.kerberos.** "
        "logs.topic logs.encoding logs.topic_from_metadata_key metrics.topic metrics.encoding "
        "metrics.topic_from_metadata_key traces.topic traces.encoding "
        "traces.topic_from_metadata_key profiles.topic profiles.encoding "
        "profiles.topic_from_metadata_key topic encoding producer.** partition_traces_by_id "
        "partition_metrics_by_resource_attributes partition_logs_by_resource_attributes "
        "partition_logs_by_trace_id topic_from_attribute include_metadata_keys:list " +
            tls_client + helper,
        "brokers")
      .one_of = {
      {"auth.sasl.mechanism",
       {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512", "AWS_MSK_IAM_OAUTHBEARER", "OAUTHBEARER"}},
      {"logs.encoding", {"otlp_proto", "otlp_json", "raw", "json"}},
      {"metrics.encoding", {"otlp_proto", "otlp_json"}}};
  // The helper string is not included: timeout and sending_queue are listed by hand, and retries
  // go under retry, so retry_on_failure is an unknown key here.
  t.Add(K::kExporter, "elasticsearch", "", "LMT",
        http + tls_client +
            "endpoints:list cloudid logs_index metrics_index traces_index logs_dynamic_id.** "
            "logs_dynamic_pipeline.** logs_dynamic_index.** metrics_dynamic_index.** "
            "traces_dynamic_index.** pipeline user password api_key retry.** mapping.** "
            "flush.bytes flush.interval num_workers discover.** logstash_format.** "
            "sending_queue.** metadata_keys:list include_source_on_error "
            "bulk_response_filter_path telemetry.** timeout",
        "endpoints|cloudid");
  t.Add(K::kExporter, "debug", "", "LMT",
        "verbosity sampling_initial sampling_thereafter use_internal_logger output_paths:list")
      .one_of = {{"verbosity", {"basic", "normal", "detailed"}}};
  t.Add(K::kExporter, "nop", "", "LMT", "");
  t.Add(K::kExporter, "file", "", "LMT",
        "path format rotation.** append compression flush_interval group_by.** encoding", "path");

  // Connectors and extensions.
  t.Add(K::kConnector, "forward", "", "LMT", "");
  // Neither alternative carries a "+", so a client_auth or htpasswd map satisfies the rule even
  // when it has no entries.
  t.Add(K::kExtension, "basicauth", "", "",
        "client_auth.username client_auth.username_file client_auth.password "
        "client_auth.password_file client_auth.aws_secrets_manager.** htpasswd.file "
        "htpasswd.inline",
        "client_auth|htpasswd");
  t.Add(K::kExtension, "bearertokenauth", "", "", "token filename scheme header");
  t.Add(K::kExtension, "headers_setter", "", "",
        "headers:list headers.[].key headers.[].value headers.[].from_context "
        "headers.[].from_attribute headers.[].default_value headers.[].action");
  // These types are known to the table but their settings are left unchecked.
  for (const char* ext : {"health_check", "pprof", "zpages", "file_storage"}) {
    t.Add(K::kExtension, ext, "", "", "**");
  }
  // This has to run after all the Add calls, because one_of is assigned through the returned
  // reference once Add has finished. A rule added after this loop would have no steps, and Collect
  // would then test the whole configuration instead of the setting.
  for (auto& ref : t.refs) {
    for (auto& rule : ref->one_of) rule.steps = Words(rule.path, '.');
    for (const auto& alternatives : ref->required) {
      // One entry is appended for each required rule, which keeps the two vectors in step.
      auto& split = ref->required_steps.emplace_back();
      for (const auto& path : alternatives) split.push_back(Words(path, '.'));
    }
  }
  return t;
}

// The table is built on the first call and is constant afterwards. C++ guarantees that the
// initialization happens once even when threads arrive together, and pointers into the table last
// as long as the program runs.
const Table& TheTable() {
  static const Table table = BuildTable();
  return table;
}

// Leaves out the dot at the top level, so a top-level key is "foo" and not ".foo".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Walks v at node n; calls on_unknown(parent path, key) for each key n does not allow, which
// returns true to have the key erased, and on_not_list(path) for a value that must be a list and
// is not.
template <class Unknown, class NotList>
void Walk(const Node& n, Value& v, std::string& path, Unknown&& on_unknown, NotList&& on_not_list) {
  // A null value passes everywhere, even where a list is expected: a key written without a value
  // is not a shape problem.
  if (n.open || v.is_null()) return;
  // The walk goes on after this report. If the value is a map, its keys are then checked against a
  // node that usually has only an item, so they are reported as well, or erased when on_unknown
  // asks for it.
  if (n.list && !v.is_array()) on_not_list(path);
  if (v.is_array()) {
    for (auto& e : v) {
      if (n.item) {
        // The path gains no index for the element, so an unknown key in any element of headers is
        // reported under 'headers'.
        Walk(*n.item, e, path, on_unknown, on_not_list);
      } else if (e.is_object()) {
        // A list element that is a map where the setting takes plain values.
        const size_t at = path.size();
        // The extra step tells this case apart in messages: a map inside filelog's include is
        // reported under 'include.[]'. All keys of such a map are unknown; when they are erased,
        // an empty map stays in the list.
        path += ".[]";
        for (auto it = e.begin(); it != e.end();) {
          if (on_unknown(path, it.key())) {
            // erase returns the iterator to the next entry, so the loop must not advance it again.
            // The callback has already run by now and must have copied the key if it wants to keep
            // it.
            it = e.erase(it);
          } else {
            ++it;
          }
        }
        path.resize(at);
      }
    }
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    const std::string& key = it.key();
    auto k = n.kids.find(key);
    // The exact name is tried first, then the "*" node. With neither, child is null and the key is
    // unknown.
    const Node* child = k != n.kids.end() ? k->second.get() : n.any.get();
    if (child == nullptr) {
      if (on_unknown(path, key)) {
        it = v.erase(it);
        continue;
      }
    } else if (!child->open && (it->is_object() || it->is_array() || child->list)) {
      // One string is extended and cut back around each descent, so path must have its old length
      // again on return. Plain values are not walked unless a list is expected, because only then
      // is there something to report about them.
      const size_t at = path.size();
      if (at > 0) path += '.';
      path += key;
      Walk(*child, it.value(), path, on_unknown, on_not_list);
      path.resize(at);
    }
    ++it;
  }
}

// The values at a dotted path ("[]" steps into every element of a list).
void Collect(const Value& v, const std::vector<std::string>& steps, size_t i,
             std::vector<const Value*>& out, bool& missing) {
  // The value is collected whatever it is, null included; judging it is left to the callers.
  if (i == steps.size()) {
    out.push_back(&v);
    return;
  }
  if (steps[i] == "[]") {
    // A value that is not a list yields nothing and does not set missing. Present therefore looks
    // at the list itself before it draws a conclusion.
    if (!v.is_array()) return;
    // An element without the rest of the path sets missing, but the other elements are still
    // collected, so out and missing can both be filled.
    for (const auto& e : v) Collect(e, steps, i + 1, out, missing);
    return;
  }
  std::string key = steps[i];
  // The "+" is a mark for Present and not part of the key; "scrapers+" looks up "scrapers".
  if (!key.empty() && key.back() == '+') key.pop_back();
  // A plain value in the middle of a path hides everything below it, so with "tcp: 5" the path
  // tcp.listen_address is missing.
  if (!v.is_object()) {
    missing = true;
    return;
  }
  auto it = v.find(key);
  if (it == v.end()) {
    missing = true;
    return;
  }
  Collect(*it, steps, i + 1, out, missing);
}

// Decides whether a value counts as not set. Numbers and booleans never do, so 0 and false satisfy
// a required rule. An empty list always does, an empty map only with need_entries: "protocols:
// {grpc: {}}" satisfies the otlp receiver, "scrapers: {}" does not satisfy hostmetrics.
bool Empty(const Value& v, bool need_entries) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array()) return v.empty();
  if (v.is_object()) return need_entries && v.empty();
  return false;
}

// True when the path (split at its dots) is set (every value found there non-empty).
bool Present(const Value& config, const std::vector<std::string>& steps) {
  const bool need_entries = !steps.empty() && !steps.back().empty() && steps.back().back() == '+';
  std::vector<const Value*> found;
  bool missing = false;
  Collect(config, steps, 0, found, missing);
  if (auto list_at = std::find(steps.begin(), steps.end(), "[]"); list_at != steps.end()) {
    // Every element of the list must carry it (a missing list is another rule's).
    std::vector<const Value*> lists;
    bool no_list = false;
    // Looks up the list itself, using the steps before the first "[]".
    Collect(config, std::vector<std::string>(steps.begin(), list_at), 0, lists, no_list);
    if (no_list || lists.empty() || !lists.front()->is_array()) return true;
    // For scrape_configs with the elements {job_name: a} and {}, the second sets missing and the
    // rule fails. An empty list passes here, since it has no element that lacks the key.
    if (missing) return false;
    for (const Value* v : found) {
      if (Empty(*v, need_entries)) return false;
    }
    return true;
  }
  // Without "[]" a path leads to at most one value, so looking at the front is enough.
  if (missing || found.empty()) return false;
  return !Empty(*found.front(), need_entries);
}

// Quotes a rule path for a message and drops the "+" mark, which users do not write.
std::string Display(std::string path) {
  if (!path.empty() && path.back() == '+') path.pop_back();
  return "'" + path + "'";
}

// Returns 0 for an absent setting and for one that is not a number, such as a text. The limit
// checks below are written so that 0 raises no problem.
double Number(const Value& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

// These words go straight into the problem texts. The switch has no default, so compilers can warn
// when a new kind is not handled; the last return covers values outside the enumerators.
const char* KindName(ComponentKind kind) {
  switch (kind) {
    case ComponentKind::kReceiver:
      return "receiver";
    case ComponentKind::kProcessor:
      return "processor";
    case ComponentKind::kExporter:
      return "exporter";
    case ComponentKind::kConnector:
      return "connector";
    case ComponentKind::kExtension:
      return "extension";
  }
  return "component";
}

// Finds an entry by type or alias and returns null for a type the table lacks. It expects the bare
// type, so callers cut an id such as "otlp/backup" at the slash first. The pointer refers to the
// static table and must not be deleted.
const ComponentRef* FindComponent(ComponentKind kind, std::string_view type) {
  const auto& by_type = TheTable().by_type;
  auto it = by_type.find({kind, std::string(type)});
  return it == by_type.end() ? nullptr : it->second;
}

bool Carried(const ComponentRef& ref) { return ref.carried; }

const std::vector<std::string>& Signals(const ComponentRef& ref) { return ref.signals; }

// A processor the table does not know is taken to support every signal, so that ignorance of a
// type never rules it out.
const std::vector<std::string>& ProcessorSignals(std::string_view type) {
  const ComponentRef* ref = FindComponent(ComponentKind::kProcessor, type);
  return ref != nullptr ? ref->signals : AllSignals();
}

// Checks one component in a fixed order: carried, keys and shapes, required settings, allowed
// values, then the memory_limiter numbers. An empty result also comes back for a type the table
// lacks, so it does not prove that the type exists.
std::vector<std::string> CheckComponent(ComponentKind kind, const std::string& id,
                                        const Value& config) {
  std::vector<std::string> problems;
  // Without a slash, find returns npos and substr keeps the whole id.
  const std::string type = id.substr(0, id.find('/'));
  const ComponentRef* ref = FindComponent(kind, type);
  if (ref == nullptr) return problems;
  auto who = [&] { return std::string(KindName(kind)) + " " + id + ": "; };
  if (!ref->carried) {
    problems.push_back(who() + "the contrib distribution has no " + KindName(kind) + " of type " +
                       type);
    return problems;
  }
  const Value empty = Value::object();
  // A component written without settings is treated as an empty map, so its required settings are
  // still reported. Both operands are const lvalues, so cfg refers to one of them and nothing is
  // copied.
  const Value& cfg = config.is_object() ? config : empty;
  // The walk does not change the value when nothing is erased.
  std::string path;
  Walk(
      ref->root, const_cast<Value&>(cfg), path,
      [&](const std::string& path, const std::string& key) {
        // For a top-level key the path is empty and the message reads '' has invalid keys.
        // Returning false keeps the key, which is what makes the const_cast above harmless.
        problems.push_back(who() + "'" + path + "' has invalid keys: " + key);
        return false;
      },
      [&](const std::string& at) { problems.push_back(who() + "'" + at + "' must be a list"); });
  for (size_t r = 0; r < ref->required.size(); ++r) {
    const auto& alternatives = ref->required[r];
    bool any = false;
    // Once one alternative is present, the short circuit skips the remaining lookups.
    for (const auto& steps : ref->required_steps[r]) any = any || Present(cfg, steps);
    if (any) continue;
    if (alternatives.size() == 1) {
      problems.push_back(who() + "missing required setting " + Display(alternatives[0]));
    } else {
      std::string names;
      for (const auto& path : alternatives) names += (names.empty() ? "" : ", ") + Display(path);
      problems.push_back(who() + "needs one of " + names);
    }
  }
  for (const OneOf& rule : ref->one_of) {
    std::vector<const Value*> found;
    bool missing = false;
    // missing is not read afterwards: an absent setting has no value to judge, and whether it may
    // be absent is up to the required rules.
    Collect(cfg, rule.steps, 0, found, missing);
    for (const Value* v : found) {
      std::vector<const Value*> texts;
      if (v->is_array()) {
        for (const auto& e : *v) texts.push_back(&e);
      } else {
        texts.push_back(v);
      }
      for (const Value* text : texts) {
        // Numbers and other non-texts are passed over, so a journald priority given as a number is
        // not compared with the names.
        if (!text->is_string()) continue;
        const std::string& s = text->get_ref<const std::string&>();
        // The comparison is exact, including case: "plain" does not match the kafka mechanism
        // "PLAIN".
        if (std::find(rule.values.begin(), rule.values.end(), s) != rule.values.end()) continue;
        std::string allowed;
        for (const auto& a : rule.values) {
          if (!a.empty()) allowed += (allowed.empty() ? "" : ", ") + a;
        }
        problems.push_back(who() + "'" + rule.path + "' is " + Quote(s) + ", expected one of " +
                           allowed);
      }
    }
  }
  if (ref->type == "memory_limiter") {
    const double limit = Number(cfg, "limit_mib"), spike = Number(cfg, "spike_limit_mib");
    // An absent limit reads as 0 and skips the check. With limit_mib 400, a spike of 100 passes
    // and a spike of 400 is reported, because equal values are refused too.
    if (limit > 0 && spike >= limit) {
      problems.push_back(who() + "'spike_limit_mib' must be smaller than 'limit_mib'");
    }
    if (Number(cfg, "limit_percentage") > 100 || Number(cfg, "spike_limit_percentage") > 100) {
      problems.push_back(who() + "a percentage limit is above 100");
    }
  }
  return problems;
}

// The dry run of DropUnknownKeys: the same walk, but the callback keeps every key. It takes the
// bare type, not an id. An unlisted type or a configuration that is not a map gives false, and
// values that should be lists are ignored.
bool HasUnknownKeys(ComponentKind kind, std::string_view type, const Value& config) {
  const ComponentRef* ref = FindComponent(kind, type);
  if (ref == nullptr || !config.is_object()) return false;
  bool found = false;
  std::string path;
  // The walk changes nothing when the callback keeps every key.
  Walk(
      ref->root, const_cast<Value&>(config), path,
      [&](const std::string&, const std::string&) {
        found = true;
        return false;
      },
      [](const std::string&) {});
  return found;
}

// Erases unknown keys from config in place and returns their dotted paths. A key goes together
// with everything below it and is listed once. List positions are not recorded, so the same
// unknown key in two elements of headers gives "headers.foo" twice.
std::vector<std::string> DropUnknownKeys(ComponentKind kind, std::string_view type, Value& config) {
  std::vector<std::string> removed;
  const ComponentRef* ref = FindComponent(kind, type);
  if (ref == nullptr || !config.is_object()) return removed;
  std::string path;
  Walk(
      ref->root, config, path,
      [&](const std::string& at, const std::string& key) {
        // Join copies the key, which is necessary because Walk erases the entry as soon as this
        // returns true.
        removed.push_back(Join(at, key));
        return true;
      },
      [](const std::string&) {});
  return removed;
}

namespace {

// Appends the authenticator ids that a component's settings name (auth.authenticator at any
// level).
void Authenticators(const Value& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const auto& e : v) Authenticators(e, out);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // An auth map without an authenticator text adds nothing, as with the kafka exporter's
    // auth.sasl. The recursion below still enters it. Repeated ids are kept, so an authenticator
    // used by two components is checked twice.
    if (it.key() == "auth" && it->is_object()) {
      auto a = it->find("authenticator");
      if (a != it->end() && a->is_string()) out.push_back(a->get<std::string>());
    }
    Authenticators(it.value(), out);
  }
}

}  // namespace

// Checks a whole collector configuration and appends to problems without clearing it. Components
// come first, because that pass also gathers the authenticator ids, which can only be judged once
// the service's extension list has been read.
void CheckReferenceRules(const Value& doc, std::vector<std::string>& problems) {
  if (!doc.is_object()) return;
  static const std::pair<const char*, ComponentKind> kSections[] = {
      {"receivers", ComponentKind::kReceiver},   {"processors", ComponentKind::kProcessor},
      {"exporters", ComponentKind::kExporter},   {"connectors", ComponentKind::kConnector},
      {"extensions", ComponentKind::kExtension},
  };
  std::vector<std::string> authenticators;
  for (const auto& [section, kind] : kSections) {
    auto s = doc.find(section);
    if (s == doc.end() || !s->is_object()) continue;
    for (auto c = s->begin(); c != s->end(); ++c) {
      for (auto& p : CheckComponent(kind, c.key(), c.value())) problems.push_back(std::move(p));
      Authenticators(c.value(), authenticators);
    }
  }
  // Only the key has to exist; a component defined with a null value counts as defined.
  auto defined = [&](const char* section, const std::string& id) {
    auto s = doc.find(section);
    return s != doc.end() && s->is_object() && s->contains(id);
  };

  auto service = doc.find("service");
  // Without a service map there is no extension list and there are no pipelines to compare with,
  // so only the component problems are reported.
  if (service == doc.end() || !service->is_object()) return;
  std::vector<std::string> listed_extensions;
  for (auto it = service->begin(); it != service->end(); ++it) {
    if (it.key() != "extensions" && it.key() != "pipelines" && it.key() != "telemetry") {
      problems.push_back("service: '' has invalid keys: " + it.key());
    }
  }
  if (auto e = service->find("extensions"); e != service->end() && !e->is_null()) {
    if (!e->is_array()) {
      problems.push_back("service: 'extensions' must be a list");
    } else {
      for (const auto& id : *e) {
        if (!id.is_string()) continue;
        // The id is recorded before it is looked up, so listed_extensions holds what the service
        // names, defined or not.
        listed_extensions.push_back(id.get<std::string>());
        if (!defined("extensions", listed_extensions.back())) {
          problems.push_back("service::extensions: references extension \"" +
                             listed_extensions.back() + "\" which is not configured");
        }
      }
    }
  }
  for (const auto& a : authenticators) {
    if (!defined("extensions", a)) {
      // An undefined authenticator gets only this message; the complaint about the service list is
      // kept for those that are defined but not started there.
      problems.push_back("authenticator " + a + " is not a configured extension");
    } else if (std::find(listed_extensions.begin(), listed_extensions.end(), a) ==
               listed_extensions.end()) {
      problems.push_back("authenticator " + a + " is not listed in service::extensions");
    }
  }

  auto pipelines = service->find("pipelines");
  if (pipelines == service->end() || !pipelines->is_object()) return;
  for (auto p = pipelines->begin(); p != pipelines->end(); ++p) {
    const std::string& pid = p.key();
    // The signal is the part before the slash: "logs/audit" is a logs pipeline.
    const std::string signal = pid.substr(0, pid.find('/'));
    if (!p->is_object()) continue;
    for (auto it = p->begin(); it != p->end(); ++it) {
      ComponentKind kind;
      const char* section;
      if (it.key() == "receivers") {
        kind = ComponentKind::kReceiver;
        section = "receivers";
      } else if (it.key() == "processors") {
        kind = ComponentKind::kProcessor;
        section = "processors";
      } else if (it.key() == "exporters") {
        kind = ComponentKind::kExporter;
        section = "exporters";
      } else {
        problems.push_back("pipeline " + pid + ": '' has invalid keys: " + it.key());
        // Skipping the rest is required here, since kind and section have no value on this branch.
        continue;
      }
      if (!it->is_array()) continue;
      for (const auto& e : *it) {
        if (!e.is_string()) continue;
        const std::string& id = e.get_ref<const std::string&>();
        if (!defined(section, id)) continue;  // a connector, or reported by the graph rules
        const ComponentRef* ref = FindComponent(kind, id.substr(0, id.find('/')));
        // Types the table lacks and types without signals cannot be judged, so they pass.
        if (ref == nullptr || ref->signals.empty()) continue;
        // For example, tail_sampling supports only traces, so listing it in the pipeline
        // "logs/audit" is reported with the logs signal.
        if (std::find(ref->signals.begin(), ref->signals.end(), signal) == ref->signals.end()) {
          problems.push_back("pipeline " + pid + ": " + KindName(kind) + " " + id +
                             " does not support the " + signal + " signal");
        }
      }
    }
  }
}

}  // namespace dovretan::configgen
