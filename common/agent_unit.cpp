/*
 * Quotes the program and configuration paths for systemd, then copies the unit template once,
 * putting the quoted values at its two places in order.
 */
#include "common/agent_unit.h"

#include "common/error.h"

namespace dovretan {

std::string SystemdQuote(std::string_view arg) {
  if (arg.empty()) throw Error::InvalidArgument("systemd argument is empty");
  std::string out = "\"";
  for (char c : arg) {
    // Bytes from 0x80 up, as in UTF-8 text, would be negative in a signed char and wrongly fall
    // under the control-character test.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      throw Error::InvalidArgument("systemd argument holds a control character");
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string AgentServiceUnit(std::string_view program, std::string_view config_path) {
  for (std::string_view p : {program, config_path}) {
    if (p.empty() || p.front() != '/') {
      throw Error::InvalidArgument("agent service paths must be absolute");
    }
  }
  const std::string values[2] = {SystemdQuote(program), SystemdQuote(config_path)};
  std::string out;
  size_t next = 0;
  const std::string_view tmpl = kAgentServiceUnit;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // Inserted values are not scanned again, so a path with %s in it, quoted as %%s, does not take
    // up the second place.
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && next < 2) {
      out += values[next++];
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace dovretan
