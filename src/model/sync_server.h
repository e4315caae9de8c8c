#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "config/object.h"
#include "model/enums.h"
#include "model/ids.h"

namespace quorvane::model {

// One side of a project: how to reach it and which folder. A plain value; copies are deep.
struct SyncServer {
  // Identity of this side; 0 until the project manager assigns one.
  ServerId Id;
  model::Protocol Protocol;
  // Host name or address; empty for local sides.
  std::string Hostname;
  // 0 to 65535; 0 means the protocol's default port.
  std::uint32_t Port = 0;
  std::string User;
  // Stored as entered. Never log it; Key() holds only a keyed fingerprint of it.
  std::string Password;
  // A local path or a remote path.
  std::string Directory;
  // For local sides, the kind of drive the folder lives on; local otherwise.
  model::DiskType DiskType;
  // Facts connections learn about the server ("supports.scp" = "true" / "false").
  std::map<std::string, std::string> Extra;

  SyncServer Clone() const { return *this; }

  // Same protocol, host, port, user, password, folder and disk type (texts exactly); the id and
  // Extra are not compared.
  bool SameAs(const SyncServer& other) const;

  // Identifies the server to the connection pool and the transient-server table: "local" for
  // local sides, else "<protocol number>-<host>-<port>-<user>-<password fingerprint>". The
  // fingerprint is empty without a password; otherwise it is a base-32 digest keyed with a
  // secret drawn once per process, so keys compare within one run of the program but a key
  // that reaches a log says nothing about the password. Keys are never stored.
  std::string Key() const;

  // Whether Directory is a network-share path (\\host\share...).
  bool IsUNCPath() const;
  // The host for remote sides, the share's host for a UNC folder, else "This PC".
  std::string DisplayServerAddress() const;
  // "<root>" for "/", otherwise the folder (for a UNC folder, its part after the host)
  // shortened to at most 50 bytes.
  std::string DisplayServerFolder() const;

  // Data-file form. ToObject writes into `object` (a handle to the target document).
  void ToObject(config::MutableObject object) const;
  // Reads every key, with defaults for absent or mistyped ones; a none object changes nothing.
  void FromObject(const config::Object& object);
};

// A server description registered before any project holds it (folder browser, connection
// test).
struct TransientSyncServer {
  // The server's Key().
  std::string Key;
  SyncServer Server;

  TransientSyncServer Clone() const { return *this; }
};

// Base-32 text of a 64-bit number with the digits 0-9 and a-v, no leading zeros ("0" for 0).
std::string FormatBase32(std::uint64_t value);

// Reads a stored small enumeration number; anything outside 0..255 reads as 0.
std::uint8_t EnumNumberFrom(std::int64_t stored);

}  // namespace quorvane::model
