#pragma once
// Outcome of a job step or a service call: status, error code, progress figures and the
// collected error and warning texts.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

enum EXECUTION_STATUS : int32_t { RUNNING = 0, COMPLETED = -1, FAILED = 1 };

class ExecutionResult {
 public:
  ExecutionResult();
  ExecutionResult(EXECUTION_STATUS status, int error);
  explicit ExecutionResult(int error);
  ExecutionResult(int error, const std::string& message);
  ExecutionResult(const ExecutionResult& other);
  ExecutionResult& operator=(const ExecutionResult& other);
  virtual ~ExecutionResult() = default;

  virtual bool isRunning() const { return status == RUNNING; }
  virtual bool isCompleted() const { return status == COMPLETED; }
  virtual bool isFailed() const { return status == FAILED; }
  virtual void setStatus(EXECUTION_STATUS s) { status = s; }
  virtual EXECUTION_STATUS getStatus() const { return status; }
  virtual int getProgress() const { return progress; }
  virtual void setProgress(int p) { progress = p; }
  virtual uint64_t getDatacopied() const { return bytesCopied; }
  virtual double getDuration() const { return duration; }
  virtual void setDatacopied(uint64_t bytes, double seconds) {
    bytesCopied = bytes;
    duration = seconds;
  }
  virtual int getErrorCode() const { return error; }
  virtual void setErrorCode(int code);
  virtual std::string getErrorMsg() const;
  virtual void setErrorMsg(const std::string& text);
  virtual void addErrorMsg(const std::string& text);
  virtual std::string getWarningMsg() const;
  virtual void setWarningMsg(const std::string& text);
  virtual void addWarningMsg(const std::string& text);
  virtual bool isKBArticleExists(int code) const { return code == 1095 || code == 1096; }

 private:
  // The numbers of a live result are read by the waiting job while the service thread
  // writes them.
  std::atomic<EXECUTION_STATUS> status;
  std::atomic<int32_t> error;
  std::atomic<int32_t> progress;
  std::atomic<uint64_t> bytesCopied;
  std::atomic<double> duration;
  // The texts of a live result may be written by the service thread while the job
  // reads them.
  mutable std::mutex textMutex_;
  std::string errorMsg;
  std::string warningMsg;
};
