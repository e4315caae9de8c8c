#pragma once

#include "util/error.h"

namespace quorvane::model {

// Shared error values; recognise them with err.Is(kErr...), never by text.

// A project, rule or permission name (or extension) already used by another item; the API
// reports it on the "name" field.
inline const util::Error kErrNameDuplicated = util::Error::New("project name duplicated");
// An SFTP server that offers no SCP.
inline const util::Error kErrScpNotSupported = util::Error::New("SCP not supported");
// A simulate or synchronisation stopped by the user.
inline const util::Error kErrCancelled = util::Error::New("cancelled");

}  // namespace quorvane::model
