/*
 * Fills a store at start-up with the built-in catalogs embedded in the binary, and creates the
 * first admin user in a separate call. RunAll passes the embedded files and the system clock to
 * RunAllFrom, which runs one step each for sources, destinations, processor templates and roles,
 * in a single batch if the store can do that. A step decodes its JSON list, then writes entry by
 * entry, logging failures instead of passing them to the caller. Sources, destinations and
 * templates are upserted on every run, while a stored role or admin keeps what users changed.
 */
#include "server/internal/seeds/seeds.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/internal/auth/password.h"
#include "server/internal/logging/logging.h"
#include "server/internal/models/models.h"

namespace dovretan::embed {
std::span<const File> seed_catalogs();  // generated from server/data/*.json
}  // namespace dovretan::embed

namespace dovretan::seeds {
namespace {

// Compared for exact equality with the name of each embedded file, so these must match the names
// in the generated list.
constexpr char kSourcesFile[] = "data/sources.json";
constexpr char kDestinationsFile[] = "data/destinations.json";
constexpr char kProcessorsFile[] = "data/processors.json";
constexpr char kRolesFile[] = "data/roles.json";

// Reads and decodes one catalog; logs and returns nullopt when the file is missing or does not
// decode as a list of R.
template <class R>
std::optional<std::vector<R>> LoadCatalog(std::span<const embed::File> files,
                                          std::string_view path) {
  const embed::File* file = nullptr;
  for (const auto& f : files) {
    if (f.name == path) file = &f;
  }
  if (file == nullptr) {
    logging::Error("Failed to read seed file",
                   {{"path", std::string(path)}, {"error", "file not embedded"}});
    return std::nullopt;
  }
  try {
    nlohmann::json doc = nlohmann::json::parse(file->data);
    // Iterating a JSON object would yield its values, so without this check an object could pass
    // as a list.
    if (!doc.is_array()) throw Error::InvalidArgument("seed file is not a JSON array");
    std::vector<R> out;
    out.reserve(doc.size());
    for (const auto& item : doc) {
      // One bad entry discards the whole catalog: out is dropped and the step writes nothing,
      // rather than half a list.
      if (!item.is_object()) throw Error::InvalidArgument("seed entry is not a JSON object");
      out.push_back(item.get<R>());
    }
    return out;
  } catch (const std::exception& e) {
    logging::Error("Failed to parse seed file", {{"path", std::string(path)}, {"error", e.what()}});
    return std::nullopt;
  }
}

// Upserts each entry without looking at what is stored, so another start brings the catalog's
// version back.
void SeedSources(const Context& ctx, store::DataStore& store, std::span<const embed::File> files) {
  auto entries = LoadCatalog<models::Source>(files, kSourcesFile);
  if (!entries) return;
  for (auto& entry : *entries) {
    // Set in code after decoding, so the catalog file cannot decide these two fields.
    entry.isTemplate = true;
    entry.createdBy = "system";
    // The try is inside the loop, so one failing entry does not stop those after it.
    try {
      store.Sources().UpsertByName(ctx, entry);
    } catch (const std::exception& e) {
      logging::Error("Failed to upsert source template",
                     {{"name", entry.name}, {"error", e.what()}});
    }
  }
  logging::Info("Source templates seeded", {{"count", entries->size()}});
}

void SeedDestinations(const Context& ctx, store::DataStore& store,
                      std::span<const embed::File> files) {
  auto entries = LoadCatalog<models::Destination>(files, kDestinationsFile);
  if (!entries) return;
  for (auto& entry : *entries) {
    entry.isTemplate = true;
    entry.createdBy = "system";
    try {
      store.Destinations().UpsertByName(ctx, entry);
    } catch (const std::exception& e) {
      logging::Error("Failed to upsert destination template",
                     {{"name", entry.name}, {"error", e.what()}});
    }
  }
  logging::Info("Destination templates seeded", {{"count", entries->size()}});
}

void SeedProcessorTemplates(const Context& ctx, store::DataStore& store,
                            std::span<const embed::File> files) {
  auto entries = LoadCatalog<models::ProcessorTemplate>(files, kProcessorsFile);
  if (!entries) return;
  // Null for a store without this optional interface, and then the cleanup is skipped. It runs
  // before the upserts, and its failure is logged without stopping them.
  if (auto* migrator = dynamic_cast<store::LegacyKeyMigrator*>(&store.ProcessorTemplates())) {
    try {
      const int64_t removed = migrator->MigrateLegacyKeys();
      if (removed > 0) {
        logging::Info("ProcessorTemplates: cleaned legacy slug-keyed entries",
                      {{"count", removed}});
      }
    } catch (const std::exception& e) {
      logging::Error("ProcessorTemplates: legacy key cleanup failed", {{"error", e.what()}});
    }
  }
  for (auto& entry : *entries) {
    entry.isBuiltin = true;
    try {
      store.ProcessorTemplates().UpsertBySlug(ctx, entry);
    } catch (const std::exception& e) {
      logging::Error("Failed to upsert processor template",
                     {{"slug", entry.slug}, {"error", e.what()}});
    }
  }
  logging::Info("Processor templates seeded", {{"count", entries->size()}});
}

// Three outcomes for a role that could be looked up: absent is created, stored with a zero id gets
// an id, stored with an id is left alone.
void SeedRoles(const Context& ctx, store::DataStore& store, std::span<const embed::File> files,
               const Clock& clock) {
  auto entries = LoadCatalog<models::Role>(files, kRolesFile);
  if (!entries) return;
  const Time now = clock.Now();
  for (auto& entry : *entries) {
    std::optional<models::Role> stored;
    try {
      stored = store.Roles().GetBySlug(ctx, entry.slug);
    } catch (const Error& e) {
      // Not-found falls through with stored empty and leads to the creation below.
      if (!e.IsNotFound()) {
        // A failed read says nothing about whether the role exists; writing the default now
        // could overwrite a role that users changed. Leave it for the next start.
        logging::Error("Failed to look up role", {{"slug", entry.slug}, {"error", e.what()}});
        continue;
      }
    } catch (const std::exception& e) {
      logging::Error("Failed to look up role", {{"slug", entry.slug}, {"error", e.what()}});
      continue;
    }
    if (!stored) {
      entry.id = ObjectID::New();
      entry.isDefault = true;
      entry.createdAt = now;
      entry.updatedAt = now;
      try {
        store.Roles().UpsertBySlug(ctx, entry);
      } catch (const std::exception& e) {
        logging::Error("Failed to upsert role", {{"slug", entry.slug}, {"error", e.what()}});
      }
      continue;
    }
    if (stored->id.IsZero()) {
      // Works on stored, not on entry, so what users changed in the role survives; only the id and
      // updatedAt differ.
      stored->id = ObjectID::New();
      stored->updatedAt = now;
      try {
        store.Roles().UpsertBySlug(ctx, *stored);
        logging::Info("Backfilled zero ObjectID on role",
                      {{"slug", entry.slug}, {"newId", stored->id.Hex()}});
      } catch (const std::exception& e) {
        logging::Error("Failed to backfill role ID", {{"slug", entry.slug}, {"error", e.what()}});
      }
    }
    // A role with an identifier stays as users left it.
  }
  logging::Info("Default roles seeded", {{"count", entries->size()}});
}

}  // namespace

std::span<const embed::File> CatalogFiles() { return embed::seed_catalogs(); }

void RunAllFrom(const Context& ctx, store::DataStore& store, std::span<const embed::File> files,
                const Clock& clock) {
  // Each step catches its own store failures; this guard keeps an unexpected one (such as a
  // back-end that lacks a sub-store) from ending the start-up.
  auto step = [](std::string_view what, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      logging::Error("Seeding step failed", {{"step", std::string(what)}, {"error", e.what()}});
    }
  };
  auto all = [&] {
    step("sources", [&] { SeedSources(ctx, store, files); });
    step("destinations", [&] { SeedDestinations(ctx, store, files); });
    step("processor templates", [&] { SeedProcessorTemplates(ctx, store, files); });
    step("roles", [&] { SeedRoles(ctx, store, files, clock); });
  };
  // A back-end that can commit the whole seed at once saves one commit per entry at start-up.
  auto* batch = dynamic_cast<store::BatchRunner*>(&store);
  if (batch == nullptr) {
    all();
    return;
  }
  try {
    // The steps catch their own errors, so a failed entry does not throw out of all and cannot
    // abort the batch that way. What lands in the catch below comes from RunBatch itself.
    batch->RunBatch(all);
  } catch (const std::exception& e) {
    logging::Error("Seeding failed", {{"error", e.what()}});
  }
}

void RunAll(const Context& ctx, store::DataStore& store) {
  RunAllFrom(ctx, store, CatalogFiles(), *SystemClock::Default());
}

// Logs a failed hash or write instead of passing it to the caller. An existing account is left
// untouched, even if the configured password has changed since it was created.
void SeedAdminUserAt(const Context& ctx, store::DataStore& store, const config::Config& cfg,
                     const Clock& clock) {
  const std::string email =
      cfg.auth.local.adminEmail.empty() ? std::string("admin") : cfg.auth.local.adminEmail;
  try {
    // Called only to see whether it throws; the user it returns is dropped.
    store.Users().GetByEmail(ctx, email);
    return;  // present: nothing changes, also not the password
  } catch (const std::exception&) {
    // Not found, or the lookup failed: try to create; a duplicate is refused by the store.
  }

  const bool generated = cfg.auth.local.adminPassword.empty();
  std::string hash;
  try {
    // The plain password lives only inside this block; from here on only the hash is used, and the
    // messages below name the e-mail alone.
    const std::string password =
        generated ? auth::GeneratePassword(16) : cfg.auth.local.adminPassword;
    hash = auth::HashPassword(password);
  } catch (const std::exception& e) {
    logging::Error("Failed to hash admin password", {{"error", e.what()}});
    return;
  }

  const Time now = clock.Now();
  models::User user;
  user.id = ObjectID::New();
  user.email = email;
  user.name = "Admin";
  user.passwordHash = std::move(hash);
  user.role = "admin";
  user.isActive = true;
  user.createdAt = now;
  user.updatedAt = now;
  user.version = 0;
  try {
    // If two servers start together, both may find no user; the store's duplicate check lets one
    // through and the other ends here with a logged error.
    store.Users().Create(ctx, user);
  } catch (const std::exception& e) {
    logging::Error("Failed to seed admin user", {{"error", e.what()}});
    return;
  }
  logging::Info("Default admin user created", {{"email", email}});
  // Reached only after a successful Create, so the command names an account that exists. The
  // random password is shown nowhere, which leaves the reset as the way in.
  if (generated) {
    logging::Warn(
        "Initial admin created with a random password — it was NOT logged. Set your own password:",
        {{"email", email}, {"command", "dovretan-server reset-password --email " + email}});
  }
}

void SeedAdminUser(const Context& ctx, store::DataStore& store, const config::Config& cfg) {
  SeedAdminUserAt(ctx, store, cfg, *SystemClock::Default());
}

}  // namespace dovretan::seeds
