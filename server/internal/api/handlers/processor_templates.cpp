/*
 * Serves the template catalog through six operations that read and write the store directly and
 * keep no copy of their own. Create and update run the merged template through CheckNames; create,
 * update and clone then look for the slug in a fresh list of the stored templates and write while
 * still holding slug_mu_, so two requests cannot both find the same slug free. Store errors are
 * turned into HTTP errors here: a missing template or malformed identifier gives 404, a duplicate
 * 409, other failures 500. Audit records follow the successful write.
 */
#include "server/internal/api/handlers/processor_templates.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/audit.h"

namespace dovretan::api::handlers {
namespace {

struct ListTemplatesInput {
  std::string category;
};
struct TemplateInput {
  std::string id;
};
// Has no InputParams specialization below, because creating takes nothing from the path or the
// query.
struct CreateTemplateInput {
  models::Map body;
};
struct UpdateTemplateInput {
  std::string id;
  models::Map body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::api {
using handlers::ListTemplatesInput;
using handlers::TemplateInput;
using handlers::UpdateTemplateInput;
// These specializations have to stand in the namespace of the primary InputParams template, which
// is why the handlers namespace is closed above and reopened below.
template <>
struct InputParams<ListTemplatesInput> {
  static constexpr auto kParams =
      std::make_tuple(QueryParam("category", &ListTemplatesInput::category));
};
template <>
struct InputParams<TemplateInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &TemplateInput::id));
};
template <>
struct InputParams<UpdateTemplateInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &UpdateTemplateInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

using PlainJson = nlohmann::json;

constexpr const char* kSlugTaken = "Template with this slug already exists";
constexpr const char* kTemplateNotFound = "Template not found";

OrderedJson Ok(const models::ProcessorTemplate& t) {
  OrderedJson out;
  out["success"] = true;
  out["data"] = models::codec::Encode<OrderedJson>(t);
  return out;
}

// A slug or processor type is written into collector configurations as a component name.
void CheckNames(const models::ProcessorTemplate& t) {
  // Compiled once, on first use. FullMatch anchors both ends, so one stray character is enough to
  // refuse a name: "a b" fails on the space and "x}\n" on the brace and the line break.
  static const RE2 kName("[A-Za-z0-9_./-]+");
  // Empty passes, so a template may be stored without a slug or processor type.
  if (!t.slug.empty() && !RE2::FullMatch(t.slug, kName)) {
    throw Error400("invalid slug: must match [A-Za-z0-9_./-]+");
  }
  if (!t.processorType.empty() && !RE2::FullMatch(t.processorType, kName)) {
    throw Error400("invalid processorType: must match [A-Za-z0-9_./-]+");
  }
}

// The template stored under the identifier; 404 "Template not found" when there is none.
models::ProcessorTemplate GetByID(store::DataStore& ds, const Context& ctx, const std::string& id) {
  try {
    return ds.ProcessorTemplates().Get(ctx, id);
  } catch (const Error& e) {
    // An identifier the store cannot read counts as unknown, so a slug passed here, such as
    // "batch", also ends in 404 rather than 500.
    if (e.IsNotFound() || e.IsInvalidArgument()) throw Error404(kTemplateNotFound);
    throw Error500(e.what());
  }
}

// The slugs of every stored template but the one with identifier `except`.
std::set<std::string> SlugsInUse(store::DataStore& ds, const Context& ctx,
                                 const ObjectID& except = ObjectID()) {
  // Templates without a slug put an empty string into the set, so create and update must test for
  // an empty slug before looking it up.
  std::set<std::string> out;
  try {
    for (const models::ProcessorTemplate& t : ds.ProcessorTemplates().List(ctx)) {
      // The default zero `except` leaves nothing out; the IsZero test keeps a template with a zero
      // identifier from being skipped by accident.
      if (except.IsZero() || t.id != except) out.insert(t.slug);
    }
  } catch (const std::exception& e) {
    throw Error500(e.what());
  }
  return out;
}

[[noreturn]] void StoreFailure(const Error& e) {
  if (e.IsDuplicate()) throw Error409(kSlugTaken);  // a back-end that keeps slugs unique
  throw Error500(e.what());
}

}  // namespace

void ProcessorTemplatesHandler::RegisterOperations(RestAPI& api) {
  // The lambdas capture these references rather than copies. The mutex is a member of the handler,
  // so the handler must outlive the routes registered on api.
  store::DataStore& ds = ds_;
  std::mutex& slug_mu = slug_mu_;
  const std::vector<std::string> tags{"Processor Templates"};

  Register<ListTemplatesInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-processor-templates",
       .summary = "List processor templates (optionally filtered by category)",
       .tags = tags},
      [&ds](Request& req, ListTemplatesInput& in) -> OrderedJson {
        std::vector<models::ProcessorTemplate> all;
        try {
          all = ds.ProcessorTemplates().List(req.ctx);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // An empty category is treated like an absent one and lists the whole catalog.
        if (!in.category.empty()) {
          std::erase_if(all, [&](const auto& t) { return t.category != in.category; });
        }
        // Templates equal in both category and name come in no fixed order, since std::sort is not
        // stable.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
          if (a.category != b.category) return a.category < b.category;
          return a.name < b.name;
        });
        OrderedJson list = OrderedJson::array();
        for (const auto& t : all) list.push_back(models::codec::Encode<OrderedJson>(t));
        // Must be read before the move below, which leaves list without its items.
        const size_t count = list.size();
        OrderedJson out;
        out["success"] = true;
        out["data"] = std::move(list);
        out["count"] = count;
        return out;
      });

  Register<TemplateInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/{id}",
       .operation_id = "get-processor-template",
       .summary = "Get a processor template by id or slug",
       .tags = tags},
      [&ds](Request& req, TemplateInput& in) -> OrderedJson {
        // The first pass tries the text as an identifier, the second as a slug. "batch" fails the
        // first with not-found or invalid-argument and is found by the second; if one template's
        // slug equals another's identifier, the identifier wins.
        for (bool by_slug : {false, true}) {
          try {
            return Ok(by_slug ? ds.ProcessorTemplates().GetBySlug(req.ctx, in.id)
                              : ds.ProcessorTemplates().Get(req.ctx, in.id));
          } catch (const Error& e) {
            // Swallows just the two errors that mean "no such template"; another failure ends the
            // loop at once, so a broken store is not reported as 404.
            if (!e.IsNotFound() && !e.IsInvalidArgument()) throw Error500(e.what());
          }
        }
        throw Error404("Processor template not found");
      });

  Register<CreateTemplateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "create-processor-template",
       .summary = "Create a processor template",
       .tags = tags,
       .status = 201},
      [&ds, &slug_mu](Request& req, CreateTemplateInput& in) -> OrderedJson {
        models::ProcessorTemplate t;
        // A body that is not an object is not refused: the template stays empty and is stored that
        // way.
        if (in.body.is_object()) {
          try {
            models::codec::Decode(in.body, t, "");
          } catch (const Error& e) {
            throw Error400(std::string("invalid template body: ") + e.what());
          }
        }
        CheckNames(t);
        // Set after decoding, so an "_id" sent in the body is overwritten.
        t.id = ObjectID::New();
        {
          // Covers the slug scan and the write together. The block ends before the audit record,
          // so other writers do not wait for that.
          std::lock_guard lock(slug_mu);
          if (!t.slug.empty() && SlugsInUse(ds, req.ctx).count(t.slug) != 0) {
            throw Error409(kSlugTaken);
          }
          try {
            ds.ProcessorTemplates().Create(req.ctx, t);
          } catch (const Error& e) {
            StoreFailure(e);
          }
        }
        AuditCtx(ds, req.ctx, "processor_template_created", "ProcessorTemplate", {{"slug", t.slug}},
                 t.id.Hex());
        return Ok(t);
      });

  Register<UpdateTemplateInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = "/{id}",
       .operation_id = "update-processor-template",
       .summary = "Update a processor template",
       .tags = tags},
      [&ds, &slug_mu](Request& req, UpdateTemplateInput& in) -> OrderedJson {
        // Taken before the template is read, not just before the slug check: Update writes the
        // whole record, so two overlapping patches of different fields would otherwise undo each
        // other.
        std::lock_guard lock(slug_mu);
        models::ProcessorTemplate t = GetByID(ds, req.ctx, in.id);
        // Kept so that a patch which leaves the slug alone skips the scan of the stored templates.
        const std::string old_slug = t.slug;
        if (in.body.is_object()) {
          const PlainJson& b = in.body;
          // An absent key keeps the stored text, but a key of another kind clears it: {"name":5}
          // and {"name":null} both store "".
          auto text = [&](const char* key, std::string& field) {
            if (auto it = b.find(key); it != b.end()) {
              field = it->is_string() ? it->get<std::string>() : std::string();
            }
          };
          text("name", t.name);
          text("slug", t.slug);
          text("description", t.description);
          text("processorType", t.processorType);
          text("category", t.category);
          text("icon", t.icon);
          text("rawYaml", t.rawYaml);
          if (auto it = b.find("isBuiltin"); it != b.end()) {
            // A value that is not a boolean, such as "yes", stores false. The is_boolean test has
            // to come first because get<bool> throws on other kinds.
            t.isBuiltin = it->is_boolean() && it->get<bool>();
          }
          for (const char* key : {"configSchema", "defaultConfig"}) {
            // Unlike the texts above, a value of the wrong kind is ignored here and the stored
            // object stays.
            if (auto it = b.find(key); it != b.end() && it->is_object()) {
              (std::string_view(key) == "configSchema" ? t.configSchema : t.defaultConfig) = *it;
            }
          }
          // A list replaces the stored one as a whole, and items that are not text are dropped:
          // ["logs",3,"traces"] stores logs and traces, [] stores none. A value that is not an
          // array changes nothing.
          if (auto it = b.find("signalTypes"); it != b.end() && it->is_array()) {
            std::vector<std::string> signals;
            for (const auto& item : *it) {
              if (item.is_string()) signals.push_back(item.get<std::string>());
            }
            t.signalTypes = std::move(signals);
          }
        }
        // Checks the merged template, so a stored name that breaks the pattern also refuses a
        // patch that does not mention it.
        CheckNames(t);
        // The template's own identifier is excluded, so its stored record cannot count as a
        // conflict with itself.
        if (!t.slug.empty() && t.slug != old_slug &&
            SlugsInUse(ds, req.ctx, t.id).count(t.slug) != 0) {
          throw Error409(kSlugTaken);
        }
        t.updatedAt = Time::Now();
        try {
          ds.ProcessorTemplates().Update(req.ctx, t);
        } catch (const Error& e) {
          StoreFailure(e);
        }
        AuditCtx(ds, req.ctx, "processor_template_updated", "ProcessorTemplate", {{"slug", t.slug}},
                 in.id);
        return Ok(t);
      });

  Register<TemplateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/{id}/clone",
       .operation_id = "clone-processor-template",
       .summary = "Clone a processor template (creates a non-builtin copy)",
       .tags = tags,
       .status = 201},
      [&ds, &slug_mu](Request& req, TemplateInput& in) -> OrderedJson {
        // Looks up by identifier only, unlike GET. The fields not changed below are carried over
        // from the source.
        models::ProcessorTemplate copy = GetByID(ds, req.ctx, in.id);
        copy.id = ObjectID::New();
        copy.name += " (Custom)";
        copy.isBuiltin = false;
        const std::string base = copy.slug + "-custom";
        // Held from reading the taken slugs to the Create, or two clones of one template could
        // pick the same free slug.
        std::lock_guard lock(slug_mu);
        const std::set<std::string> taken = SlugsInUse(ds, req.ctx);
        copy.slug = base;
        // Numbering starts at 2 because the bare base counts as the first: with "batch-custom" and
        // "batch-custom-2" taken, the clone becomes "batch-custom-3". The set is finite, so a free
        // number is found.
        for (int n = 2; taken.count(copy.slug) != 0; ++n)
          copy.slug = base + "-" + std::to_string(n);
        try {
          ds.ProcessorTemplates().Create(req.ctx, copy);
        } catch (const Error& e) {
          StoreFailure(e);
        }
        return Ok(copy);
      });

  Register<TemplateInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/{id}",
       .operation_id = "delete-processor-template",
       .summary = "Delete a processor template",
       .tags = tags},
      [&ds](Request& req, TemplateInput& in) -> OrderedJson {
        // Read first for isBuiltin and for the 404. slug_mu is not needed, since removing a
        // template cannot make two slugs collide.
        const models::ProcessorTemplate t = GetByID(ds, req.ctx, in.id);
        if (t.isBuiltin) throw Error409("built-in templates cannot be deleted");
        try {
          ds.ProcessorTemplates().Delete(req.ctx, in.id);
        } catch (const std::exception& e) {
          throw Error500(std::string("delete template: ") + e.what());
        }
        AuditCtx(ds, req.ctx, "processor_template_deleted", "ProcessorTemplate", nullptr, in.id);
        return Deleted();
      });
}

}  // namespace dovretan::api::handlers
