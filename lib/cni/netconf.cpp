/*
 * Decodes the text of a network configuration in one pass: parse, insist on an object at the top,
 * then copy the known members into a NetConf. The first lookup that fails ends the decoding with
 * its error, so a caller gets a complete NetConf or none. Absent members are no error here, not
 * even the name or the version.
 */
#include "lib/cni/netconf.h"

#include <fmt/core.h>

namespace plova::cni {

namespace {

// A missing or null "dns" gives an empty Dns, the same result as an object with none of these
// keys.
Result<Dns> decodeDns(const Json& conf) {
  Dns dns;
  const Json* obj = PLOVA_TRY(getObject(conf, "dns"));
  if (obj == nullptr) return dns;
  dns.nameservers = PLOVA_TRY(getStringList(*obj, "nameservers"));
  dns.domain = PLOVA_TRY(getString(*obj, "domain"));
  dns.search = PLOVA_TRY(getStringList(*obj, "search"));
  dns.options = PLOVA_TRY(getStringList(*obj, "options"));
  return dns;
}

}  // namespace

Result<NetConf> decodeNetConf(std::string_view text) {
  // The pointers that the lookups below return refer into `conf`, so it has to live until the end;
  // whatever the NetConf keeps is copied out of it.
  const Json conf = PLOVA_TRY(parseJson(text));
  if (!conf.is_object()) {
    return failf("cannot decode {} into a network configuration object", jsonTypeName(conf));
  }
  NetConf nc;
  nc.cni_version = PLOVA_TRY(getString(conf, "cniVersion"));
  nc.name = PLOVA_TRY(getString(conf, "name"));
  nc.type = PLOVA_TRY(getString(conf, "type"));
  nc.capabilities = PLOVA_TRY(getBoolMap(conf, "capabilities"));
  // Only the type is taken; other keys of "ipam", such as "ranges", are passed over without a
  // check of their type.
  if (const Json* ipam = PLOVA_TRY(getObject(conf, "ipam"))) {
    nc.ipam.type = PLOVA_TRY(getString(*ipam, "type"));
  }
  nc.dns = PLOVA_TRY(decodeDns(conf));
  if (const Json* prev = PLOVA_TRY(getObject(conf, "prevResult"))) nc.prev_result = *prev;
  if (const Json* rc = PLOVA_TRY(getObject(conf, "runtimeConfig"))) {
    nc.runtime_ips = PLOVA_TRY(getStringList(*rc, "ips"));
  }
  if (const Json* args = PLOVA_TRY(getObject(conf, "args"))) {
    if (const Json* cni = PLOVA_TRY(getObject(*args, "cni"))) {
      nc.args_ips = PLOVA_TRY(getStringList(*cni, "ips"));
    }
  }
  // There is no typed lookup for a list of arbitrary values, so null and wrong types are told
  // apart by hand. The elements are not checked.
  if (const Json* va = findKey(conf, "cni.dev/valid-attachments"); va != nullptr && !va->is_null()) {
    if (!va->is_array()) {
      return failf("cannot decode {} into \"cni.dev/valid-attachments\" of type list",
                   jsonTypeName(*va));
    }
    nc.valid_attachments = *va;
  }
  return nc;
}

}  // namespace plova::cni
