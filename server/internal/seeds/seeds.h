// Start-up seeding: the built-in source, destination and processor-template catalogs, the four
// default roles and the first administrator.
//
// The catalogs come from JSON files embedded in the program (server/data/*.json, names
// "data/sources.json", "data/destinations.json", "data/processors.json", "data/roles.json").
// Catalog entries are upserted at every start, so the built-in entries follow the running
// version; roles are written only when missing, so users' changes to them survive restarts.
//
// Nothing here throws: every failure is logged and seeding goes on with the next entry or
// catalog. Stateless; runs once on the start-up thread before the HTTP listener starts.
#pragma once

#include <span>

#include "common/clock.h"
#include "common/context.h"
#include "common/embed.h"
#include "server/internal/config/config.h"
#include "server/internal/store/store.h"

namespace dovretan::seeds {

// Seeds sources, destinations, processor templates and roles, in this order. On a store that
// offers store::BatchRunner (the embedded store) all of it is written in one commit.
void RunAll(const Context& ctx, store::DataStore& store);

// Creates the first administrator (auth.local.adminEmail, or "admin") unless a user with that
// e-mail exists. With auth.local.adminPassword empty the password is generated and never logged
// or shown; a warning names the reset-password command instead.
void SeedAdminUser(const Context& ctx, store::DataStore& store, const config::Config& cfg);

// The embedded catalog files.
std::span<const embed::File> CatalogFiles();

// As RunAll and SeedAdminUser, with the catalog files and the clock given (for tests).
void RunAllFrom(const Context& ctx, store::DataStore& store, std::span<const embed::File> files,
                const Clock& clock);
void SeedAdminUserAt(const Context& ctx, store::DataStore& store, const config::Config& cfg,
                     const Clock& clock);

}  // namespace dovretan::seeds
