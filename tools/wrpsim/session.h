// What every job shares: sending one request through the port-driver model and recording it.
// The first steps a class driver takes (INQUIRY, TEST UNIT READY, READ CAPACITY) are
// sim/machine/after_discovery.h's, sent through it (session.cpp).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "job.h"

namespace wrpsim {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

std::uint32_t BigEndian32(const std::uint8_t* p);
std::vector<std::uint8_t> Read10Cdb(std::uint8_t opcode, std::uint32_t lba, std::uint32_t count);

class Runner {
 public:
  Runner(sim::Machine& m, const JobOptions& options, JobResult& result) : m_(m), options_(options), result_(result) {}

  // Sends one request and waits for it; CHECK CONDITION without autosense is followed by a
  // REQUEST SENSE, as the class driver would do. With hash_data false the data buffer's digest
  // is left to the caller (the medium's blocks are hashed once, into the medium's digest).
  RequestRecord& send(const std::string& name, std::vector<std::uint8_t> cdb, sim::DataDirection direction,
                      std::uint32_t length, std::unique_ptr<sim::Request>* keep = nullptr, bool hash_data = true,
                      const std::vector<std::uint8_t>* data_out = nullptr);
  // Lets go of rec, the last request sent, when it succeeded and the job keeps only what the
  // report lists (JobOptions::keep_every_request). rec is not to be used afterwards.
  void settle(const RequestRecord& rec);
  sim::Machine& machine() { return m_; }
  const JobOptions& options() const { return options_; }
  JobResult& result() { return result_; }

 private:
  sim::Machine& m_;
  const JobOptions& options_;
  JobResult& result_;
};

// True, with the job's failure said, once a signal asked the job to stop (checked between requests).
bool Interrupted(Runner& run);
// "the range of 5 blocks at LBA 8190 is not on the medium: the medium has 8192 blocks (LBA 0 to 8191)".
std::string RangeOffTheMedium(std::uint64_t first, std::uint64_t count, std::uint64_t medium_blocks);

// The jobs (read_job.cpp, write_job.cpp).
void ReadBlocks(Runner& run, const MediumOracle& oracle);
void ReadTape(Runner& run, const MediumOracle& oracle);
void WriteBlocks(Runner& run);
void SendCommands(Runner& run);

class ProgressBar {
 public:
  ProgressBar(bool on, const char* verb) : on_(on), verb_(verb) {}
  void show(std::uint64_t done, std::uint64_t total, double real_seconds);

 private:
  bool on_;
  const char* verb_;
  unsigned last_ = 101;
};

}  // namespace wrpsim
