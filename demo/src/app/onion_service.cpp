/*
 * Publishes the profile's onion service under a lasting address and offers it as a live chat
 * transport. The address follows from the service key, so publish_profile_onion loads the sealed
 * key first, hands it to Tor, and stores a newly made one before returning. OnionLiveTransport
 * binds a loopback port, then publishes towards it, and remembers the service so that a later open
 * on the same port can reuse it.
 */
#include "app/onion_service.h"

#include "quorlan/labels.h"

namespace quorlan::app {

// Directory "/x" and name "a" give "/x/quorlan-a-tor", and "/x/" gives the same without a doubled
// slash. An empty directory or "." gives the bare relative name.
std::string tor_data_folder(const store::Profile& profile) {
  std::string folder = "quorlan-" + profile.name() + "-tor";
  const std::string& dir = profile.directory();
  if (dir.empty() || dir == ".") return folder;
  return dir.back() == '/' ? dir + folder : dir + "/" + folder;
}

Result<std::optional<SecretBytes>> load_onion_key(const store::Profile& profile) {
  const std::string path = profile.file_path("onion-key");
  auto file = store::read_sealed_file(profile, path, labels::kOnionKeyAtRest, "the onion service key ");
  if (!file) return fail(file.error());
  // The prefix "ED25519-V3:" is 11 characters long, so a plaintext with nothing after it is
  // handled like a file that does not open.
  if (file->state == store::SealedFile::State::Opened && file->plaintext.size() > 11) {
    return std::optional<SecretBytes>(std::move(file->plaintext));
  }
  if (file->state == store::SealedFile::State::Missing) return std::optional<SecretBytes>();
  // A key that does not open cannot be used again; a new address is the only way on.
  auto moved = profile.fs().keep_aside(path, "unreadable", profile.clock().now_seconds());
  // Without the move, the next save_onion_key would write to this same path, so a failure here
  // ends the publish.
  if (!moved) return fail(store::rewrap(moved.error(), "cannot keep " + path + " aside"));
  profile.warn("warning: the onion service key " + path + " does not open with this device key; kept it as " + *moved +
               " and making a new onion address");
  return std::optional<SecretBytes>();
}

Status save_onion_key(const store::Profile& profile, ByteView key) {
  return store::seal_profile_file(profile, profile.file_path("onion-key"), labels::kOnionKeyAtRest, key);
}

boost::asio::awaitable<Result<net::OnionService>> publish_profile_onion(net::TorService& tor,
                                                                        const store::Profile& profile,
                                                                        std::uint16_t local_port,
                                                                        net::ProgressFn progress) {
  auto key = load_onion_key(profile);
  if (!key) co_return fail(key.error());
  // An empty optional means no key is stored yet; a key made by this call comes back in new_key.
  auto publishing = tor.publish(local_port, std::move(*key), std::move(progress));
  auto service = co_await std::move(publishing);
  if (!service) co_return fail(service.error());
  if (service->new_key) {
    auto saved = save_onion_key(profile, service->new_key->view());
    // Cleared whether or not the save worked, so the secret does not travel on to the caller.
    service->new_key.reset();
    if (!saved) {
      // An address that would change at the next start must not be handed out.
      (void)co_await tor.unpublish(service->service_id);
      co_return fail(saved.error().wrap("cannot store the onion service key"));
    }
  }
  co_return service;
}

namespace {

class OnionLiveTransport final : public net::LiveTransport {
 public:
  OnionLiveTransport(std::shared_ptr<net::TorService> tor, const store::Profile& profile)
      : tor_(std::move(tor)), profile_(&profile) {}

  boost::asio::awaitable<Result<net::LiveEndpoint>> open(boost::asio::any_io_executor executor, std::uint16_t port,
                                                         std::string /*relay*/) override {
    auto listening = net::listen_on_kept_port(executor, boost::asio::ip::address_v4::loopback(), port);
    if (!listening) co_return fail(listening.error());
    // Read back from the socket, since the port bound can differ from the one asked for.
    const std::uint16_t bound = listening->local_endpoint().port();
    // The published service forwards to the port it was given. If an earlier open bound 4000 and
    // this one 4001, it is withdrawn and published again for 4001, with the stored key and so the
    // same address. On 4000 again, both steps are skipped.
    if (service_ && service_port_ != bound) {
      (void)co_await tor_->unpublish(service_->service_id);
      service_.reset();
    }
    if (!service_) {
      auto publishing = publish_profile_onion(*tor_, *profile_, bound);
      auto published = co_await std::move(publishing);
      if (!published) co_return fail(published.error());
      // Set only after a successful publish, so after a failure service_ is empty and the next
      // open tries again.
      service_ = std::move(*published);
      service_port_ = bound;
    }
    net::LiveEndpoint out{std::move(*listening), bound, {{AddressKind::Onion, service_->address}}, service_->address};
    co_return out;
  }

 private:
  std::shared_ptr<net::TorService> tor_;
  const store::Profile* profile_;
  std::optional<net::OnionService> service_;  // published by an earlier open
  std::uint16_t service_port_ = 0;
};

}  // namespace

std::unique_ptr<net::LiveTransport> onion_live_transport(std::shared_ptr<net::TorService> tor,
                                                         const store::Profile& profile) {
  return std::make_unique<OnionLiveTransport>(std::move(tor), profile);
}

}  // namespace quorlan::app
