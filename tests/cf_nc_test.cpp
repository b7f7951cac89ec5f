// The netCDF output's day count, against days counted one at a time through the calendar.
#include "cf_nc.h"

#include <gtest/gtest.h>

namespace {

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_length(long y, int m) {
  const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return lengths[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

// Walks from 1900-01-01 to the date, forwards or backwards.
long counted_days(long year, int month, int day) {
  long days = 0;
  for (long y = 1900; y < year; ++y)
    days += leap(y) ? 366 : 365;
  for (long y = year; y < 1900; ++y)
    days -= leap(y) ? 366 : 365;
  for (int m = 1; m < month; ++m)
    days += month_length(year, m);
  return days + day - 1;
}

TEST(CfDates, DaysSince1900AsCountedThroughTheCalendar) {
  struct Date {
    long year;
    int month, day;
  };
  // Century years that are and are not leap, the ends of months, dates before 1900, and the
  // years a run reaches (1945 on) far into the future.
  const Date dates[] = {
      {1900, 1, 1}, {1900, 2, 28}, {1900, 3, 1},   {1900, 12, 31}, {1899, 12, 31}, {1600, 2, 29},
      {1700, 3, 1}, {1945, 1, 15}, {1952, 2, 29},  {1999, 12, 1},  {2000, 2, 29},  {2000, 3, 1},
      {2100, 3, 1}, {2400, 2, 29}, {3882, 12, 15}, {9999, 12, 31}, {12345, 6, 15}};
  for (const Date &d : dates)
    EXPECT_EQ(days_since_1900(d.year, d.month, d.day), counted_days(d.year, d.month, d.day))
        << d.year << "-" << d.month << "-" << d.day;
}

// Every 15th from 1945 to 2100: each month's stamp is its predecessor's plus that month's
// length.
TEST(CfDates, FifteenthsStepByTheMonthsLengths) {
  for (long y = 1945; y <= 2100; ++y)
    for (int m = 1; m <= 12; ++m) {
      long next_year = m == 12 ? y + 1 : y;
      int next_month = m == 12 ? 1 : m + 1;
      EXPECT_EQ(days_since_1900(next_year, next_month, 15) - days_since_1900(y, m, 15),
                month_length(y, m))
          << y << "-" << m;
    }
}

} // namespace
