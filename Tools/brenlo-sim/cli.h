#pragma once
namespace brenlo_tool {
int main_entry(int argc, char **argv);
}
