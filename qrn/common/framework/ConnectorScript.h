#pragma once
// A user script as named in a job command, the checks made before it runs, and the
// outcome of one run.

#include "qrn/common/framework/ExecutionResult.h"

#include <ace/Time_Value.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class XmlCommand;

// A variable a request may hand to a user script: a plain name that does not change how
// the script's programs are found, loaded or started.
bool isSafeScriptVariable(const std::string& name);

class BaseScript {
 public:
  virtual ~BaseScript() = default;
  virtual int init(const XmlCommand* xml);
  virtual void setEnv(std::string name, std::string value);
  virtual ExecutionResult validateForExecution();

  const std::string& getName() const { return name_; }
  void setName(const std::string& name) { name_ = name; }
  const std::string& getPhase() const { return phase_; }
  int32_t getTimeout() const { return timeout_; }
  const std::vector<std::string>& getScriptArgs() const { return args_; }
  const std::map<std::string, std::string>& getScriptEnv_() const { return env_; }
  std::string getScriptPath() const { return getScriptPath(name_); }
  static std::string getScriptPath(const std::string& name);
  static std::string replaceStrChar(const std::string& haystack, const std::string& needle,
                                    char ch);

 protected:
  std::string name_;
  std::string phase_;
  int32_t timeout_ = 0;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
};

class ConnectorScript : public BaseScript {
 public:
  ExecutionResult validateForExecution() override;
};

class ScriptExecutionResult {
 public:
  virtual ~ScriptExecutionResult() = default;
  void setErrorText(const std::string& text) { errorText_ = text; }
  const std::string& getErrorText() const { return errorText_; }
  void setExecTime(const ACE_Time_Value& t) { execTime_ = t; }
  const ACE_Time_Value& getExecTime() const { return execTime_; }
  void setErrorCode(int code) { errorCode_ = code; }
  int getErrorCode() const { return errorCode_; }
  void serialize(XmlCommand* xml) const;

 private:
  std::string errorText_;
  ACE_Time_Value execTime_ = ACE_Time_Value::zero;
  int errorCode_ = 0;
};
