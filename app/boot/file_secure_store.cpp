#include "app/boot/file_secure_store.hpp"

#include <fstream>
#include <sstream>

#include "proto/json_text.hpp"

namespace orvel::boot {

FileSecureStore::FileSecureStore(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto json = proto::parseJson(text.str());
    if (json.is_object())
      for (const auto& [key, value] : json.items())
        if (value.is_string()) memory_.put(key, value.get<std::string>());
  } catch (const std::exception&) {
    // An unreadable file holds no secrets.
  }
}

QCoro::Task<std::optional<std::string>> FileSecureStore::read(std::string key) {
  // The call apart from the wait: this compiler mishandles temporaries of a co_await expression.
  auto reading = memory_.read(std::move(key));
  co_return co_await std::move(reading);
}

QCoro::Task<> FileSecureStore::write(std::string key, std::string value) {
  auto writing = memory_.write(key, std::move(value));
  co_await std::move(writing);
  proto::Json json = proto::Json::object();
  for (const auto& [k, v] : memory_.entries()) json[k] = v;
  const auto tmp = file_.string() + ".tmp";
  {
    // Readable by its owner only, before any secret goes in.
    { std::ofstream create(tmp, std::ios::trunc); }
    std::filesystem::permissions(
        tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
    std::ofstream out(tmp, std::ios::trunc);
    out << json.dump();
    if (!out)
      throw settings::SecureStoreError("WriteFailed", "the secrets file could not be written");
  }
  std::filesystem::rename(tmp, file_);
}

}  // namespace orvel::boot
