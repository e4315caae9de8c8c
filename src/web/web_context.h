#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "log/manager.h"

namespace quorvane::web {

// What the web frame needs from the application. The application fills it once, before the
// HttpServer is built; the callbacks may be called from any handler thread at once and must
// guard their own state. A missing callback reads as "false" / does nothing.
struct WebContext {
  log::Logger* logger = nullptr;  // nullptr: Logger::Discard()
  // Console mode: resources and templates come from webResourcesPath, parsed on every request.
  bool devMode = false;
  std::string webResourcesPath;
  // "2.0.602": the build version (three dot-separated numbers).
  std::string buildVersion;
  uint16_t port = 2350;
  // Link of "contact us" on the error pages.
  std::string supportUrl;

  std::function<bool()> isAppsUseLightTheme;
  std::function<bool()> isDebugLogEnabled;
  std::function<void(bool)> setDebugLogEnabled;
  // Saves the data file at once (after a change made through the web interface).
  std::function<void()> saveConfig;
  // Text form of the last selected project's identifier; empty when none.
  std::function<std::string()> selectedProjectId;

  log::Logger& Log() const { return logger != nullptr ? *logger : log::Logger::Discard(); }
};

}  // namespace quorvane::web
