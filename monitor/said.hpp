// What the program says on standard error, told to the board as well: the
// operator's page shows every line, whoever in the program said it. File
// descriptor 2 goes into a pipe; a thread of its own copies each byte to
// where it went before and each line to the board's messages.
#pragma once

#include <string>
#include <thread>

#include "monitor/board.hpp"

namespace monitor {

class SaidToBoard {
  public:
    explicit SaidToBoard(Board& board);
    // Every line said before is through; standard error is as it was.
    ~SaidToBoard();
    SaidToBoard(const SaidToBoard&) = delete;
    SaidToBoard& operator=(const SaidToBoard&) = delete;

    // False with the reason when the pipe cannot be made (nothing changed).
    bool start(std::string& error);

  private:
    void copy();

    Board& board_;
    int read_ = -1, before_ = -1;
    std::thread thread_;
};

// A line as the board keeps it: without the program's name, and at the
// time "HH:MM:SS (T s): " gives (NaN without).
Message said_line(const std::string& line);

}  // namespace monitor
