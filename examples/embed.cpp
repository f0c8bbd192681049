// A C++ host of the brelk interpreter: a class owns the interpreter, a
// command of the host's keeps a log in its private data, a script defines and
// calls a procedure, the host reads the result and a variable, and an error
// is shown. The interpreter is freed when the class goes.
//
// Build against the installed library:
//   c++ embed.cpp $(pkg-config --cflags --libs brelk) -o embed
#include <brelk.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

// One interpreter with the built-in commands, for as long as it lives.
class Interpreter {
 public:
  Interpreter() {
    brelkInitInterp(&interp_);
    brelkRegisterCoreCommands(&interp_);
  }
  ~Interpreter() { brelkFreeInterp(&interp_); }
  Interpreter(const Interpreter &) = delete;
  Interpreter &operator=(const Interpreter &) = delete;

  brelkInterp *get() { return &interp_; }
  int eval(const std::string &script) { return brelkEval(&interp_, script.c_str()); }
  std::string result() const { return interp_.result; }
  std::string var(const char *name) {
    brelkVar *var = brelkGetVar(&interp_, name);
    return var != nullptr ? var->value : "(unset)";
  }

 private:
  brelkInterp interp_;
};

// log TEXT: keeps TEXT in the host's log, the command's private data. No
// exception may leave a command procedure, so failures become errors.
int log_command(brelkInterp *interp, int argc, char **argv, void *privData) {
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  try {
    static_cast<std::vector<std::string> *>(privData)->push_back(argv[1]);
  } catch (const std::exception &) {
    brelkSetResult(interp, "log: cannot keep the text");
    return BRELK_ERROR;
  }
  return BRELK_OK;
}

int main() {
  std::vector<std::string> log;
  Interpreter interp;
  if (brelkRegisterCommand(interp.get(), "log", log_command, &log) != BRELK_OK) {
    std::cerr << interp.result() << "\n";
    return 1;
  }

  int code = interp.eval(
      "proc square {x} {log \"square $x\"; * $x $x}\n"
      "set area [square 7]\n");
  std::cout << "[" << code << "] " << interp.result() << "\n";
  std::cout << "area = " << interp.var("area") << "\n";

  // Evaluation stops at the first failing command.
  code = interp.eval("square 2; cube 3; square 4");
  if (code == BRELK_ERROR) std::cout << "error: " << interp.result() << "\n";

  for (const std::string &line : log) std::cout << "log: " << line << "\n";
  return 0;
}
