// The group side of the realm: groups of accounts and their memberships, access
// rules and their grants to groups (all named per service), login devices, the
// MFA switch and the TOTP binding of an account.
#include <algorithm>

#include "testing/iam/realm.h"
#include "testing/iam/service.h"
#include "testing/iam/totp.h"

namespace zerra::testing::iam_standin {
namespace {

// Serves group, access-rule, device, MFA and TOTP requests from the realm's in-memory records.
// Groups and rules sit in two maps keyed by service and name; a group holds its member ids and the
// names of its granted rules, which are resolved on each read. The group and access calls run
// CheckService first, then take mu_ and work through the helpers ending in Locked, which take no
// lock themselves and rely on the caller holding it. Device, MFA and TOTP changes go through
// ChangeAccount instead. ServeGroupCalls connects all this to the service's calls.
template <class T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

::iam::Access RuleToWire(const AccessRule& r) {
  ::iam::Access w;
  w.set_created_at(r.created_at);
  w.set_updated_at(r.updated_at);
  w.set_access_name(r.name);
  w.set_scope(r.scope);
  w.set_operation(r.operation);
  // Copied only when set, so a rule without a time goes out with the field absent and not as an
  // empty message.
  if (r.time) *w.mutable_time() = *r.time;
  return w;
}

}  // namespace

// ---- wire forms and look-ups ----

::iam::Account Realm::ToWireLocked(const AccountRecord& a, const std::string& service) const {
  ::iam::Account w = ToWire(a);
  // The group names follow the order of GroupsOfLocked, and an empty service adds the account's
  // groups from all services.
  for (const auto* g : GroupsOfLocked(service, a.id)) w.add_groups(g->name);
  return w;
}

// The groups that have the account as a member, oldest first. The pointers lead into groups_, so
// they may be used only while mu_ stays held and no group is erased.
std::vector<const GroupRecord*> Realm::GroupsOfLocked(const std::string& service,
                                                      const std::string& account_id) const {
  std::vector<const GroupRecord*> out;
  for (const auto& [key, g] : groups_) {
    // An empty service matches every group; AccountAccessList relies on this to look across
    // services.
    if ((service.empty() || key.first == service) && Contains(g.members, account_id)) out.push_back(&g);
  }
  // The map is keyed by name, so creation order has to be restored from seq.
  std::sort(out.begin(), out.end(), [](auto* x, auto* y) { return x->seq < y->seq; });
  return out;
}

::iam::Group Realm::GroupToWireLocked(const GroupRecord& g) const {
  ::iam::Group w;
  w.set_created_at(g.created_at);
  w.set_updated_at(g.updated_at);
  w.set_group_name(g.name);
  w.set_service_name(g.service);
  w.set_group_members(static_cast<int64_t>(g.members.size()));
  w.set_metadata(g.metadata);
  if (g.ldap_info) *w.mutable_ldap_info() = *g.ldap_info;
  return w;
}

// Looks a group up for a caller that holds mu_. The pointer leads to the stored record, so changes
// through it take effect directly, and it must not be kept after the lock is released.
Result<GroupRecord*> Realm::GroupLocked(const std::string& service, const std::string& name) {
  auto it = groups_.find({service, name});
  if (it == groups_.end()) return Fail(Error("shared.group.not_found", "group not found", {{"group", name}}));
  return &it->second;
}

Result<const GroupRecord*> Realm::GroupLocked(const std::string& service, const std::string& name) const {
  // The const_cast lets both overloads share one look-up and one error. It holds only as long as
  // the other overload modifies nothing; the result is handed out as pointer to const.
  auto g = const_cast<Realm*>(this)->GroupLocked(service, name);
  if (!g) return Fail(g.error());
  return *g;
}

// ---- groups ----

Err Realm::GroupCreate(const ::iam::Group::Create& req, ::iam::Group::Created* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  // Tests the middle part alone, so a prefix or suffix cannot make up for a missing name.
  if (req.group_name().empty()) {
    return Error("shared.request.required_field_missing", "group name is empty", {{"field", "group_name"}});
  }
  // Prefix "dev-", name "ops" and suffix "-eu" give "dev-ops-eu". This full name is the one that
  // must be unique in the service.
  std::string name = req.prefix() + req.group_name() + req.suffix();
  int64_t now = clock_.Now().Unix();
  std::lock_guard lock(mu_);
  if (groups_.contains({req.service_name(), name})) {
    return Error("shared.group.name_already_exists", "group name taken", {{"group", name}});
  }
  // The number is drawn after the duplicate check and under the lock, so a refused create uses
  // none up. Rules draw from the same counter: a group, a rule and a group created in turn get n,
  // n+1 and n+2. Only the order matters, not the gaps.
  GroupRecord g{req.service_name(), name, next_group_seq_++, now, now, req.metadata()};
  if (req.has_ldap_info()) g.ldap_info = req.ldap_info();
  // Service and name are held twice, in the key and in the record. Code that changes one must
  // change the other, as GroupRename does.
  groups_.emplace(NameKey{req.service_name(), name}, std::move(g));
  // The caller needs the composed name, since the other group calls look it up exactly as stored.
  reply->set_group_name(name);
  return {};
}

Err Realm::GroupDelete(const ::iam::Group::Name& req) {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  if (auto g = GroupLocked(req.service_name(), req.group_name()); !g) return g.error();
  groups_.erase({req.service_name(), req.group_name()});  // its memberships and grants with it
  return {};
}

Err Realm::GroupExists(const ::iam::Group::Name& req, ::iam::Exist* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  // A failed service check is returned as an error above; false is the answer only for a missing
  // group in a service that passed.
  reply->set_exist(groups_.contains({req.service_name(), req.group_name()}));
  return {};
}

Err Realm::GroupRename(const ::iam::Group::Rename& req) {
  if (Err e = CheckService(req.service_name())) return e;
  if (req.new_group_name().empty()) {
    return Error("shared.request.required_field_missing", "group name is empty",
                 {{"field", "new_group_name"}});
  }
  std::lock_guard lock(mu_);
  auto g = GroupLocked(req.service_name(), req.old_group_name());
  if (!g) return g.error();
  // Has to come before the check for a taken name, which would otherwise find the group itself and
  // refuse. Such a rename succeeds without touching updated_at.
  if (req.new_group_name() == req.old_group_name()) return {};
  if (groups_.contains({req.service_name(), req.new_group_name()})) {
    return Error("shared.group.name_already_exists", "group name taken", {{"group", req.new_group_name()}});
  }
  // Taking the node out is the way to change a map key without copying the record. The node cannot
  // be empty, because the group was found under this same lock. The record keeps its seq, so the
  // group holds its place in lists.
  auto node = groups_.extract({req.service_name(), req.old_group_name()});
  node.key().second = req.new_group_name();
  node.mapped().name = req.new_group_name();
  node.mapped().updated_at = clock_.Now().Unix();
  groups_.insert(std::move(node));  // members and grants move with it
  return {};
}

// Shared path for edits that cannot fail once the group is found. The callback runs with mu_ held,
// so it must not call a method that takes mu_ again; updated_at is stamped after it returns.
Err Realm::ChangeGroup(const std::string& service, const std::string& name,
                       const std::function<void(GroupRecord&)>& change) {
  if (Err e = CheckService(service)) return e;
  std::lock_guard lock(mu_);
  auto g = GroupLocked(service, name);
  if (!g) return g.error();
  change(**g);
  (*g)->updated_at = clock_.Now().Unix();
  return {};
}

Err Realm::GroupLdapInfoUpdate(const ::iam::Group::LdapUpdate& req) {
  return ChangeGroup(req.service_name(), req.group_name(), [&](GroupRecord& g) {
    // A request without LDAP info clears what was stored; it does not mean "leave unchanged".
    g.ldap_info = req.has_ldap_info() ? std::optional(req.ldap_info()) : std::nullopt;
  });
}

Err Realm::GroupMetadataUpdate(const ::iam::Group::GroupMetadata& req) {
  return ChangeGroup(req.service_name(), req.group_name(),
                     [&](GroupRecord& g) { g.metadata = req.metadata(); });
}

Err Realm::GroupGet(const ::iam::Group::Name& req, ::iam::Group* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  auto g = GroupLocked(req.service_name(), req.group_name());
  if (!g) return g.error();
  *reply = GroupToWireLocked(**g);
  return {};
}

Err Realm::GroupList(const ::iam::Service& req, ::iam::Groups* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  std::vector<const GroupRecord*> list;
  for (const auto& [key, g] : groups_) {
    if (key.first == req.service_name()) list.push_back(&g);
  }
  // Creation order, as in GroupsOfLocked, so that a rename does not move a group in the list.
  std::sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->seq < y->seq; });
  for (const auto* g : list) *reply->add_groups() = GroupToWireLocked(*g);
  return {};
}

Err Realm::GroupMemberList(const ::iam::Group::Name& req, ::iam::Accounts* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  auto g = GroupLocked(req.service_name(), req.group_name());
  if (!g) return g.error();
  for (const auto& id : (*g)->members) {
    // An id that no longer resolves to an account of this service is skipped and does not fail the
    // whole call.
    if (const auto* a = AccountInServiceLocked(req.service_name(), id)) {
      *reply->add_accounts() = ToWireLocked(*a, req.service_name());
    }
  }
  return {};
}

Err Realm::JoinGroup(const ::iam::Group::NameAndAccounts& req) {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  auto g = GroupLocked(req.service_name(), req.group_name());
  if (!g) return g.error();
  // The first loop only checks, the second only adds. Merged into one, an unknown third id would
  // leave the first two already joined.
  for (const auto& id : req.ids()) {  // all or nothing
    if (AccountInServiceLocked(req.service_name(), id) == nullptr) {
      return Error("shared.account.not_found", "account not found", {{"id", id}});
    }
  }
  for (const auto& id : req.ids()) {
    // Also catches repeats within the request: for ids a, a the second look-up finds the a just
    // added, so the member is stored once.
    if (!Contains((*g)->members, id)) (*g)->members.push_back(id);
  }
  return {};
}

Err Realm::LeaveGroup(const ::iam::Group::NameAndAccounts& req) {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  auto g = GroupLocked(req.service_name(), req.group_name());
  if (!g) return g.error();
  // Ids that are not members are ignored, so leaving twice succeeds; unlike JoinGroup, nothing
  // here checks that the accounts exist.
  std::erase_if((*g)->members, [&](const std::string& id) {
    return std::find(req.ids().begin(), req.ids().end(), id) != req.ids().end();
  });
  return {};
}

Err Realm::AccountGroupList(const ::iam::Group::ListGroup& req, ::iam::Groups* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  // Tells an unknown account, which is an error, from an account in no group, which gets an empty
  // list.
  if (AccountInServiceLocked(req.service_name(), req.id()) == nullptr) {
    return Error("shared.account.not_found", "account not found", {{"id", req.id()}});
  }
  for (const auto* g : GroupsOfLocked(req.service_name(), req.id()))
    *reply->add_groups() = GroupToWireLocked(*g);
  return {};
}

// ---- access rules ----

Err Realm::AccessCreate(const ::iam::Access::Create& req) {
  if (Err e = CheckService(req.service_name())) return e;
  if (req.access_name().empty()) {
    return Error("shared.request.required_field_missing", "rule name is empty", {{"field", "access_name"}});
  }
  int64_t now = clock_.Now().Unix();
  std::lock_guard lock(mu_);
  // Names are unique per service only; the same rule name may exist in two services.
  if (rules_.contains({req.service_name(), req.access_name()})) {
    return Error("shared.resource.already_exists", "rule name taken", {{"access", req.access_name()}});
  }
  AccessRule r{req.service_name(), req.access_name(), next_group_seq_++, now, now,
               req.scope(),        req.operation()};
  if (req.has_time()) r.time = req.time();
  rules_.emplace(NameKey{req.service_name(), req.access_name()}, std::move(r));
  return {};
}

// Replaces scope, operation and time as a whole. Name, created_at and seq stay, so the rule keeps
// its grants and its place in AccessList.
Err Realm::AccessUpdate(const ::iam::Access::Create& req) {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  auto it = rules_.find({req.service_name(), req.access_name()});
  if (it == rules_.end()) {
    return Error("shared.resource.not_found", "rule not found", {{"access", req.access_name()}});
  }
  it->second.scope = req.scope();
  it->second.operation = req.operation();
  // A request without a time removes the one the rule had.
  it->second.time = req.has_time() ? std::optional(req.time()) : std::nullopt;
  it->second.updated_at = clock_.Now().Unix();
  return {};
}

Err Realm::AccessDelete(const ::iam::Access::Name& req) {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  if (rules_.erase({req.service_name(), req.access_name()}) == 0) {
    return Error("shared.resource.not_found", "rule not found", {{"access", req.access_name()}});
  }
  // Grants are stored as rule names. If one were left behind, a later rule created under the same
  // name would at once apply to this group. Groups of other services are passed over, as the name
  // means a different rule there.
  for (auto& [key, g] : groups_) {
    if (key.first == req.service_name()) std::erase(g.grants, req.access_name());
  }
  return {};
}

Err Realm::AccessExists(const ::iam::Access::Name& req, ::iam::Exist* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  reply->set_exist(rules_.contains({req.service_name(), req.access_name()}));
  return {};
}

Err Realm::AccessList(const ::iam::Service& req, ::iam::Accesses* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  std::vector<const AccessRule*> list;
  for (const auto& [key, r] : rules_) {
    if (key.first == req.service_name()) list.push_back(&r);
  }
  std::sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->seq < y->seq; });
  for (const auto* r : list) *reply->add_accesses() = RuleToWire(*r);
  return {};
}

// Grants or revokes several rules for one group. Both directions share the checks, so revoking a
// name that is no rule of the service fails with not_found and changes nothing.
Err Realm::AccessChange(const ::iam::Access::AccessAndGroup& req, bool grant) {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  auto g = GroupLocked(req.service_name(), req.group_name());
  if (!g) return g.error();
  for (const auto& name : req.access_names()) {  // all or nothing
    if (!rules_.contains({req.service_name(), name})) {
      return Error("shared.resource.not_found", "rule not found", {{"access", name}});
    }
  }
  auto& grants = (*g)->grants;
  for (const auto& name : req.access_names()) {
    if (!grant) {
      // Revoking a rule the group does not hold has no effect, and granting one it already holds
      // adds no second entry, so either request can be repeated.
      std::erase(grants, name);
    } else if (!Contains(grants, name)) {
      grants.push_back(name);
    }
  }
  return {};
}

Err Realm::GrantToGroup(const ::iam::Access::AccessAndGroup& req) {
  return AccessChange(req, true);
}

Err Realm::RevokeFromGroup(const ::iam::Access::AccessAndGroup& req) {
  return AccessChange(req, false);
}

Err Realm::GroupAccessList(const ::iam::Group::Name& req, ::iam::Accesses* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  auto g = GroupLocked(req.service_name(), req.group_name());
  if (!g) return g.error();
  // The reply follows the order in which the rules were granted, not the order in which they were
  // created.
  for (const auto& name : (*g)->grants) {
    auto r = rules_.find({req.service_name(), name});
    // Guards the dereference: a name without a matching rule is left out of the reply.
    if (r != rules_.end()) *reply->add_accesses() = RuleToWire(r->second);
  }
  return {};
}

Err Realm::AccountAccessList(const ::iam::Access::ServiceAndAccount& req,
                             ::iam::AccountAccesses* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  // The account must belong to the service named in the request, even though the reply covers its
  // groups in all services.
  if (AccountInServiceLocked(req.service_name(), req.id()) == nullptr) {
    return Error("shared.account.not_found", "account not found", {{"id", req.id()}});
  }
  // Every service in which the account's groups hold rules; a rule reached twice counts once.
  std::map<std::string, std::vector<std::string>> seen;
  // With groups holding {r1, r2} and {r2, r3} in one service, the reply lists r1, r2, r3. A rule
  // named r2 in another service is listed there as well, because the names seen are kept per
  // service.
  for (const auto* g : GroupsOfLocked({}, req.id())) {
    auto& names = seen[g->service];
    for (const auto& name : g->grants) {
      auto r = rules_.find({g->service, name});
      // Skipping before the reply's map is touched means a service whose groups grant nothing gets
      // no entry at all.
      if (r == rules_.end() || Contains(names, name)) continue;
      names.push_back(name);
      *(*reply->mutable_accesses())[g->service].add_accesses() = RuleToWire(r->second);
    }
  }
  return {};
}

// ---- devices, MFA, TOTP ----

Err Realm::DeviceInfoUpdate(const ::iam::Device::UpdateInfo& req) {
  return ChangeAccount(req.service_name(), req.account_id(), [&](AccountRecord& a) {
    for (auto& [key, device] : a.devices) {
      // Matches on the device's own id and not on the map key, which is why the devices are
      // scanned. Only the info part is replaced.
      if (device.id() == req.device().id()) {
        *device.mutable_info() = req.device().info();
        return Err();
      }
    }
    return Error("shared.resource.not_found", "device not found", {{"id", req.device().id()}});
  });
}

Err Realm::DeviceDelete(const ::iam::Device::Id& req) {
  Err e = ChangeAccount(req.service_name(), req.account_id(), [&](AccountRecord& a) {
    auto gone = std::erase_if(a.devices, [&](const auto& d) { return d.second.id() == req.device_id(); });
    if (gone == 0) return Error("shared.resource.not_found", "device not found", {{"id", req.device_id()}});
    return Err();
  });
  // A failed delete stops here, so tokens are revoked only once the device is gone from the
  // account.
  if (e) return e;
  RevokeDeviceTokens(req.account_id(), req.device_id(), {});
  return {};
}

// Sets the flag alone: TOTP secrets are neither needed to switch MFA on nor dropped when it is
// switched off.
Err Realm::SetMfa(const ::iam::Account::Id& req, bool enabled) {
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    a.mfa_enabled = enabled;
    return Err();
  });
}

// Affects only later TotpBind replies; secrets already handed out stay as they are.
void Realm::SetTotpIssuer(std::string issuer) {
  std::lock_guard lock(mu_);
  totp_issuer_ = std::move(issuer);
}

// First of two steps. The new secret is only pending, so a secret confirmed earlier stays in place
// until TotpBindConfirm succeeds. A second call before that replaces the pending secret, and codes
// made from the first no longer confirm.
Err Realm::TotpBind(const ::iam::Authentication::TotpBindReq& req, ::iam::Authentication::TotpBind* reply) {
  std::string secret = totp::NewSecret();
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    a.pending_totp_secret = secret;
    reply->set_image(totp::Uri(totp_issuer_, a.username, secret));
    reply->set_issuer(totp_issuer_);
    reply->set_secret(secret);
    return Err();
  });
}

Err Realm::TotpBindConfirm(const ::iam::Authentication::TotpBindConfirm& req) {
  int64_t now = clock_.Now().Unix();
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    if (a.pending_totp_secret.empty())
      return Error("shared.resource.state_invalid", "no TOTP binding pending");
    auto key = totp::DecodeBase32(a.pending_totp_secret);
    // A wrong code returns before the record is edited, so the pending secret remains and the
    // caller can try again.
    if (!key || !totp::Check(*key, req.code(), now))
      return Error("shared.auth.unauthenticated", "code not valid");
    a.totp_secret = std::move(a.pending_totp_secret);
    // A moved-from string has an unspecified value. Clearing it ensures that a second confirm is
    // answered with "no TOTP binding pending".
    a.pending_totp_secret.clear();
    return Err();
  });
}

// Drops the confirmed and the pending secret alike, so a binding begun earlier cannot be confirmed
// afterwards. Succeeds also when there was none.
Err Realm::TotpUnbind(const ::iam::Authentication::TotpBindReq& req) {
  return ChangeAccount(req.service_name(), req.id(), [](AccountRecord& a) {
    a.totp_secret.clear();
    a.pending_totp_secret.clear();
    return Err();
  });
}

// Gives the code that is valid at the realm clock's present time, standing in for an authenticator
// app.
Result<std::string> Realm::TotpNow(const std::string& account_id) const {
  std::string secret;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) return Fail(Error("shared.account.not_found", "", {{"id", account_id}}));
    // The pending secret goes first, so after TotpBind the result is the code TotpBindConfirm
    // expects; once confirmed, the pending one is empty and the bound secret is used. It is copied
    // so that the lock can end before the code is computed.
    secret =
        !it->second.pending_totp_secret.empty() ? it->second.pending_totp_secret : it->second.totp_secret;
  }
  auto key = totp::DecodeBase32(secret);
  // The explicit test for an empty secret keeps the outcome independent of how the decoder treats
  // empty input.
  if (secret.empty() || !key) return Fail(Err::New("the account has no TOTP secret"));
  return totp::Code(*key, clock_.Now().Unix());
}

// Registers one handler for each call of this part. The handlers capture the realm by reference,
// so it must outlive every use of them.
void ServeGroupCalls(IamService& s, Realm& r) {
  s.Serve<Call::GroupCreate>([&r](const auto& req, auto* rep) { return r.GroupCreate(req, rep); });
  // Handlers with an unnamed second parameter belong to calls whose reply is Empty, so there is
  // nothing to fill in.
  s.Serve<Call::GroupDelete>([&r](const auto& req, auto*) { return r.GroupDelete(req); });
  s.Serve<Call::GroupExists>([&r](const auto& req, auto* rep) { return r.GroupExists(req, rep); });
  s.Serve<Call::GroupRename>([&r](const auto& req, auto*) { return r.GroupRename(req); });
  s.Serve<Call::GroupLdapInfoUpdate>([&r](const auto& req, auto*) { return r.GroupLdapInfoUpdate(req); });
  s.Serve<Call::GroupMetadataUpdate>([&r](const auto& req, auto*) { return r.GroupMetadataUpdate(req); });
  s.Serve<Call::GroupGet>([&r](const auto& req, auto* rep) { return r.GroupGet(req, rep); });
  s.Serve<Call::GroupList>([&r](const auto& req, auto* rep) { return r.GroupList(req, rep); });
  s.Serve<Call::GroupMemberList>([&r](const auto& req, auto* rep) { return r.GroupMemberList(req, rep); });
  s.Serve<Call::AccountJoinGroup>([&r](const auto& req, auto*) { return r.JoinGroup(req); });
  s.Serve<Call::AccountLeaveGroup>([&r](const auto& req, auto*) { return r.LeaveGroup(req); });
  s.Serve<Call::AccountGroupList>([&r](const auto& req, auto* rep) { return r.AccountGroupList(req, rep); });
  s.Serve<Call::AccessCreate>([&r](const auto& req, auto*) { return r.AccessCreate(req); });
  s.Serve<Call::AccessUpdate>([&r](const auto& req, auto*) { return r.AccessUpdate(req); });
  s.Serve<Call::AccessDelete>([&r](const auto& req, auto*) { return r.AccessDelete(req); });
  s.Serve<Call::AccessExists>([&r](const auto& req, auto* rep) { return r.AccessExists(req, rep); });
  s.Serve<Call::AccessList>([&r](const auto& req, auto* rep) { return r.AccessList(req, rep); });
  s.Serve<Call::AccessGrantToGroup>([&r](const auto& req, auto*) { return r.GrantToGroup(req); });
  s.Serve<Call::AccessRevokeFromGroup>([&r](const auto& req, auto*) { return r.RevokeFromGroup(req); });
  s.Serve<Call::GroupAccessList>([&r](const auto& req, auto* rep) { return r.GroupAccessList(req, rep); });
  s.Serve<Call::AccountAccessList>(
      [&r](const auto& req, auto* rep) { return r.AccountAccessList(req, rep); });
  s.Serve<Call::DeviceInfoUpdate>([&r](const auto& req, auto*) { return r.DeviceInfoUpdate(req); });
  s.Serve<Call::DeviceDelete>([&r](const auto& req, auto*) { return r.DeviceDelete(req); });
  // Two calls share SetMfa and differ only in the constant passed, as their request carries no
  // on/off field of its own in use here.
  s.Serve<Call::AccountEnableMfa>([&r](const ::iam::Account::Id& req, auto*) { return r.SetMfa(req, true); });
  s.Serve<Call::AccountDisableMfa>(
      [&r](const ::iam::Account::Id& req, auto*) { return r.SetMfa(req, false); });
  s.Serve<Call::TotpBind>([&r](const auto& req, auto* rep) { return r.TotpBind(req, rep); });
  s.Serve<Call::TotpBindConfirm>([&r](const auto& req, auto*) { return r.TotpBindConfirm(req); });
  s.Serve<Call::TotpUnbind>([&r](const auto& req, auto*) { return r.TotpUnbind(req); });
}

}  // namespace zerra::testing::iam_standin
